#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace smsc::service {
class SmsService;
}

namespace smsc::app {

// The totals at the start of one minute, for the page's chart.
struct MinuteSample {
    QDateTime at;
    quint64 sent = 0;
    quint64 failed = 0;
};

// What GET /status.json answers: the centre's state in the window's words with its level and the
// advice for it, the counts, the last cycles, the gateway, the store, the journals, sent and
// failed per minute over the last hour and the last log lines. Only what the centre holds in
// memory; nothing asks the store. Phone numbers masked and texts cut unless showTexts.
QJsonObject StatusJson(const service::SmsService& service, const QList<MinuteSample>& minutes,
                       const QDateTime& startedAt, const QDateTime& now);

// A log line for the page: the middle digits of every mobile number masked, the text of a message
// cut to a few characters.
QString MaskedLogLine(const QString& line);

// GET /: one self-contained page (no file, font or script from elsewhere) that shows the above and
// asks for it again every few seconds.
QByteArray StatusPageHtml();

} // namespace smsc::app
