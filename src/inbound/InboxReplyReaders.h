#pragma once

#include "store/SqlText.h"

#include <QByteArray>
#include <QStringList>

namespace smsc {
class LogSink;
namespace store {
class SqlDialect;
}
} // namespace smsc

namespace smsc::inbound {

// Cut a text at every separator: each piece before a separator counts, empty ones included; the
// rest after the last separator counts only when it is not empty.
QStringList SplitAll(const QString& text, const QString& separator);

// The enterprise inbox reply (UTF-8 XML): one insert per Item of a reply whose Result is 0, in
// document order, until an Item lacks an attribute. Raises when the document cannot be loaded.
store::SqlBatch ReadEnterpriseInbox(const QByteArray& reply, const store::SqlDialect& dialect);

// The default inbox reply: nothing for "-1", "-2" or "-3"; otherwise the decoded text is logged as
// one line and each record becomes one insert. Raises for a malformed escape or a record with
// fewer than five fields, after the log line.
store::SqlBatch ReadDefaultInbox(const QByteArray& reply, const store::SqlDialect& dialect, LogSink& log);

} // namespace smsc::inbound
