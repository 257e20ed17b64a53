#include "store/SqlText.h"

namespace smsc::store {

QString SqlLiteral(const QString& value) {
    QString quoted = value;
    quoted.replace(QLatin1Char('\''), QLatin1String("''"));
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
