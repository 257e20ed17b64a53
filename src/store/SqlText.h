#pragma once

#include <QString>
#include <QStringList>

namespace smsc::store {

// A text value as a quoted SQL literal, every single quote inside doubled and every NUL (which no
// client passes on) replaced by U+FFFD.
QString SqlLiteral(const QString& value);

// The statements of one change, run by ExecuteSql as one transaction. The statements are kept
// apart so that engines without multi-statement texts can run them one by one; joined() gives the
// single text form, each statement after the first (or every one, when separatorBeforeFirst is
// set) preceded by one carriage return.
struct SqlBatch {
    QStringList statements;
    bool separatorBeforeFirst = false;

    bool isEmpty() const { return statements.isEmpty(); }
    QString joined() const;
};

} // namespace smsc::store
