// Send replies of both dialects: the default dialect always gives an outcome, the enterprise one
// raises only for a "Response" document that is not well-formed; an accepted outcome has an id and
// stays accepted with its whole id, and what is stored in a column is never longer than it.
#include "FuzzCheck.h"
#include "core/Error.h"
#include "gateway/ReplyInterpreter.h"

using namespace smsc;
using gateway::GatewayDialect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray reply = FuzzBytes(data, size);
    for (GatewayDialect dialect : {GatewayDialect::DefaultGateway, GatewayDialect::EnterpriseGateway}) {
        gateway::SendOutcome outcome;
        try {
            outcome = gateway::InterpretSendReply(dialect, reply);
        } catch (const Error&) {
            FUZZ_CHECK(dialect == GatewayDialect::EnterpriseGateway && reply.contains("Response"),
                       "only a malformed enterprise document raises");
            continue;
        }
        FUZZ_CHECK(!outcome.accepted() || !outcome.messageId.isEmpty(), "accepted means an id");
        const gateway::SendOutcome fitted = gateway::FitToColumn(outcome, 255);
        FUZZ_CHECK(fitted.accepted() == outcome.accepted(), "an acceptance stays one, a refusal one");
        FUZZ_CHECK(!fitted.accepted() || fitted.messageId == outcome.messageId, "the id is kept whole");
        const QString stored =
            fitted.accepted() ? gateway::ShortenedMessageId(fitted.messageId, 255) : fitted.message;
        FUZZ_CHECK(stored.size() <= 255, "what is stored fits the column");
        FUZZ_CHECK(!fitted.accepted() || fitted.messageId.size() <= 255 || stored.endsWith(QChar(0x2026)),
                   "a shortened id is marked");
    }
    return 0;
}
