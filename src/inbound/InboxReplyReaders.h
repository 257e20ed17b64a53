#pragma once

#include "cycle/Journal.h"

#include <QByteArray>
#include <QStringList>
#include <functional>

namespace smsc {
class LogSink;
}

namespace smsc::inbound {

// Cut a text at every separator: each piece before a separator counts, empty ones included; the
// rest after the last separator counts only when it is not empty.
QStringList SplitAll(const QString& text, const QString& separator);

// Takes a reply's messages a part at a time, in order; false stops the reading.
using InboxPart = std::function<bool(QList<cycle::ReceivedMessage>&& part)>;

// The enterprise inbox reply (UTF-8 XML): one message per Item of a reply whose Result is 0, in
// document order, until an Item lacks an attribute; handed to `part` at most `partSize` at a time.
// Raises, before any part, when the document cannot be loaded. Returns the messages read.
qsizetype ReadEnterpriseInbox(const QByteArray& reply, int partSize, const InboxPart& part);

// What of an answer cut short (a crash, a connection or a wait that ended in the middle of it)
// can be kept: the messages of its records that arrived whole, handed over as above. The last
// record may be cut anywhere, so it is left out unless what follows it arrived too. Raises
// nothing for the cut itself; returns the messages read.
qsizetype ReadCutEnterpriseInbox(const QByteArray& cut, int partSize, const InboxPart& part);
qsizetype ReadCutDefaultInbox(const QByteArray& cut, LogSink& log, int partSize, const InboxPart& part);

// The most characters of a default inbox reply the log line carries; a longer one is cut there and
// says how long it was.
inline constexpr qsizetype kMaxLoggedReplyChars = 4096;

// The default inbox reply: nothing for "-1", "-2" or "-3"; otherwise the decoded text is logged as
// one line (at most kMaxLoggedReplyChars of it) and each record becomes one message of its first
// five fields, handed over like the above; a record of more keeps its whole text in `record`.
// Raises for a malformed escape or a record with fewer than five fields, after the log line and
// before any part: a reply that cannot be read whole stores nothing.
qsizetype ReadDefaultInbox(const QByteArray& reply, LogSink& log, int partSize, const InboxPart& part);

} // namespace smsc::inbound
