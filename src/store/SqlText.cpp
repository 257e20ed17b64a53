#include "store/SqlText.h"

namespace smsc::store {

// Doubling the quote is the whole escape a standard literal needs, and it is what every engine here
// reads: in SQLite and SQL Server a backslash is an ordinary character inside a literal (SQL
// Server drops a backslash right before a line break, which changes the text but can never end the
// literal), and PostgreSQL sessions are opened with standard_conforming_strings on, checked.
QString SqlLiteral(const QString& value) {
    QString quoted = value;
    quoted.replace(QLatin1Char('\''), QLatin1String("''"));
    // The clients take statements as C strings: a NUL would end the text inside the literal and
    // fail the whole batch. It is kept visible as the replacement character.
    quoted.replace(QChar(0), QChar::ReplacementCharacter);
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString SqlBatch::joined() const {
    const QString cr(QChar(13));
    QString text = statements.join(cr);
    if (separatorBeforeFirst && !statements.isEmpty())
        text.prepend(cr);
    return text;
}

} // namespace smsc::store
