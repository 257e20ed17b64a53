#pragma once

#include "gateway/HttpSubmitter.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <optional>

namespace smsc::test {

// A submission started and followed to its end with the program's events running, for the tests
// of the submitter itself. At most limitMs: no answer then is an empty exchange.
inline gateway::HttpExchange ExchangeNow(gateway::HttpSubmitter& http, const QByteArray& request,
                                         qint64 maxReplyBytes = gateway::HttpSubmitter::kMaxReplyBytes,
                                         int limitMs = 120000) {
    std::optional<gateway::HttpExchange> result;
    const quint64 id =
        http.Start(request, maxReplyBytes, [&result](const gateway::HttpExchange& e) { result = e; });
    QTimer limit;
    limit.setSingleShot(true);
    limit.start(limitMs);
    while (!result && limit.isActive())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (!result)
        http.Abandon(id);
    return result.value_or(gateway::HttpExchange());
}

// The answer's body, or empty bytes when no usable answer came.
inline QByteArray SubmitNow(gateway::HttpSubmitter& http, const QByteArray& request) {
    return ExchangeNow(http, request).body;
}

} // namespace smsc::test
