#pragma once

#include "cycle/Journal.h"
#include "store/SqlText.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace smsc::store {
class SqlDialect;
}

namespace smsc::inbound {

// One insert into SMSRecv per message, in order, as one batch.
store::SqlBatch InboundInserts(const QList<cycle::ReceivedMessage>& messages,
                               const store::SqlDialect& dialect);

// The file the messages the store refused for good are put in, beside the inbound journal: one
// JSON object a line with the time, the store's reason and the message's fields.
QString AsidePath(const QString& journalPath);
QByteArray AsideLine(const cycle::ReceivedMessage& message, const QString& reason, const QString& at);

} // namespace smsc::inbound
