// Inbox replies of both dialects, up to the batch they produce: every statement is an INSERT whose
// values are complete quoted literals (no received text can end its literal and add SQL), on every
// engine's dialect.
#include "FuzzCheck.h"
#include "core/Error.h"
#include "core/LogSink.h"
#include "inbound/InboxReplyReaders.h"
#include "inbound/InboxStore.h"
#include "store/ConnectionString.h"
#include "store/SqlDialect.h"

using namespace smsc;

namespace {

struct NoLog : LogSink {
    void logLine(const QString&) override {}
    void clearLog() override {}
    int logLineCount() const override { return 0; }
    void setStatus(const QString&) override {}
};

// " INSERT INTO SMSRecv(<columns>)  values('…','…',…)" with `values` literals and nothing after.
void CheckInsert(const QString& statement, int values) {
    const QString head = QStringLiteral(" values(");
    const qsizetype start = statement.indexOf(head);
    FUZZ_CHECK(statement.startsWith(QLatin1String(" INSERT INTO SMSRecv(")) && start > 0, "an insert");
    FUZZ_CHECK(!statement.left(start).contains(QLatin1Char('\'')), "no quote before the values");
    FUZZ_CHECK(!statement.contains(QChar(0)), "no NUL, which would cut the text short in the client");
    qsizetype i = start + head.size();
    for (int v = 0; v < values; ++v) {
        FUZZ_CHECK(i < statement.size() && statement[i] == QLatin1Char('\''), "a literal opens");
        for (++i;; ++i) {
            FUZZ_CHECK(i < statement.size(), "the literal closes");
            if (statement[i] != QLatin1Char('\''))
                continue;
            if (i + 1 < statement.size() && statement[i + 1] == QLatin1Char('\'')) {
                ++i; // a doubled quote stays inside
                continue;
            }
            break;
        }
        ++i;
        const QChar expected = v + 1 < values ? QLatin1Char(',') : QLatin1Char(')');
        FUZZ_CHECK(i < statement.size() && statement[i] == expected, "literals are separated, then closed");
        ++i;
    }
    FUZZ_CHECK(i == statement.size(), "nothing after the values");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray reply = FuzzBytes(data, size);
    NoLog log;
    for (store::Backend backend : {store::Backend::Odbc, store::Backend::Postgres, store::Backend::Sqlite}) {
        const store::SqlDialect& dialect = store::SqlDialect::forBackend(backend);
        // Parts of three, so that the hand-over of several parts is exercised too.
        for (int values : {4, 5}) {
            qsizetype seen = 0;
            const inbound::InboxPart check = [&](QList<cycle::ReceivedMessage>&& part) {
                FUZZ_CHECK(!part.isEmpty() && part.size() <= 3, "parts of one to three");
                QStringList statements = inbound::InboundInserts(part, dialect).statements;
                // The engine's lock first where it has one, then an INSERT a message.
                if (const QString lock = dialect.inboundStoreLock(); !lock.isEmpty()) {
                    FUZZ_CHECK(!statements.isEmpty() && statements.first() == lock, "the lock first");
                    statements.removeFirst();
                }
                FUZZ_CHECK(statements.size() == part.size(), "an INSERT a message");
                for (const QString& s : std::as_const(statements))
                    CheckInsert(s, values);
                seen += part.size();
                return true;
            };
            try {
                const qsizetype read = values == 4 ? inbound::ReadEnterpriseInbox(reply, 3, check)
                                                   : inbound::ReadDefaultInbox(reply, log, 3, check);
                FUZZ_CHECK(read == seen, "every message read is handed over once");
            } catch (const Error&) {
                FUZZ_CHECK(seen == 0, "a reply that cannot be read hands over nothing");
            }
        }
    }
    return 0;
}
