#include "inbound/InboundCycle.h"

#include "core/Clock.h"
#include "core/Error.h"
#include "core/LogSink.h"
#include "core/LogTimeStamp.h"
#include "cycle/ServiceStatus.h"
#include "inbound/InboxAnswerFile.h"
#include "inbound/InboxReplyReaders.h"

#include <numeric>
#include <optional>
#include <utility>

namespace smsc::inbound {

namespace {

// Lines said by work off the program's thread, kept to be said on it afterwards.
class LogBuffer : public LogSink {
public:
    void logLine(const QString& line) override { m_lines.append({line, std::nullopt, std::nullopt}); }
    void logProblem(const QString& line, Severity severity) override {
        m_lines.append({line, std::nullopt, severity});
    }
    void logShownAs(const QString& line, const QString& shown) override {
        m_lines.append({line, shown, std::nullopt});
    }
    void clearLog() override {}
    int logLineCount() const override { return int(m_lines.size()); }
    void setStatus(const QString&) override {}
    void sayTo(LogSink& log) {
        for (const Line& l : std::as_const(m_lines)) {
            if (l.severity)
                log.logProblem(l.line, *l.severity);
            else if (l.shown)
                log.logShownAs(l.line, *l.shown);
            else
                log.logLine(l.line);
        }
        m_lines.clear();
    }

private:
    struct Line {
        QString line;
        std::optional<QString> shown;
        std::optional<Severity> severity;
    };
    QList<Line> m_lines;
};

} // namespace

void InboundCycle::keepLeftAnswer(const QStringList& storeKeys, Next then) {
    auto answer = std::make_shared<InboxAnswerFile>(m_journal.path());
    std::optional<InboxAnswerFile::Left> left;
    try {
        left = answer->left();
    } catch (const std::exception& e) {
        failed(QString::fromUtf8(e.what()), QStringLiteral("收件箱回复文件不可读"));
        return then(false);
    }
    if (!left)
        return then(true);
    if (left->store.isEmpty() || (!left->whole && !left->issued && !left->begun)) {
        // Torn before its request went out, or ended while it was connecting: nothing left. (An
        // answer that began came to a request that left, whatever its mark says.)
        answer->remove();
        return then(true);
    }
    if (!left->whole && !left->begun) {
        // The request went out and the centre ended before any answer: the gateway may have
        // handed replies out all the same.
        unconfirmed(
            QStringLiteral(
                "上次接收短信时程序在收件箱回复前中止（请求发出于%1），网关可能已交出短信：请向网关核对")
                .arg(left->at));
        answer->remove();
        return then(true);
    }
    // Kept for the store it was fetched from, which the journal tells apart from this one. One
    // whose last byte was in before the crash is read whole.
    const std::optional<CutAnswer> cut =
        left->allArrived ? std::nullopt : std::optional(CutAnswer{left->body.size(), left->announced});
    keepAnswer({answer, cut, left->body, left->enterprise, left->store, true,
                cycle::Journal::IsOfStore(left->store, storeKeys)},
               std::move(then));
}

void InboundCycle::keepAnswer(const Answer& answer, Next then) {
    // Every message of the answer goes to the journal, flushed, before any of it is stored, and
    // the answer's file goes only then. Reading and keeping tens of megabytes takes a while: done
    // off the program's thread, with what it says held back and said here afterwards, in order.
    struct Work {
        Keeping keeping;
        LogBuffer said;
    };
    auto work = std::make_shared<Work>();
    m_offThread.run(
        [this, work, answer] {
            Keeping& keeping = work->keeping;
            const InboxPart keep = [&](QList<cycle::ReceivedMessage>&& part) {
                keeping.messages += part.size();
                cycle::JournalEntry entry;
                entry.store = answer.entryStore;
                entry.received = std::move(part);
                try {
                    keeping.kept << m_journal.add(entry, work->said);
                } catch (const std::exception& e) {
                    keeping.addError = QString::fromUtf8(e.what());
                    keeping.unkept << entry.received;
                }
                return true;
            };
            if (answer.cut && answer.enterprise)
                ReadCutEnterpriseInbox(answer.body, kInboxPartSize, keep);
            else if (answer.cut)
                ReadCutDefaultInbox(answer.body, work->said, kInboxPartSize, keep);
            else if (answer.enterprise)
                ReadEnterpriseInbox(answer.body, kInboxPartSize, keep);
            else
                ReadDefaultInbox(answer.body, work->said, kInboxPartSize, keep);
            try {
                if (!keeping.kept.isEmpty())
                    m_journal.sync();
            } catch (const std::exception& e) {
                keeping.syncError = QString::fromUtf8(e.what());
            }
        },
        [this, work, answer, then = std::move(then)](std::exception_ptr raised) {
            step([&] {
                work->said.sayTo(m_context.log);
                if (raised)
                    unreadable(answer, raised);
                then(kept(answer, work->keeping));
            });
        });
}

void InboundCycle::unreadable(const Answer& answer, std::exception_ptr raised) {
    // A reply that cannot be read whole stores nothing (the readers raise before the first part):
    // kept for the operator, not read again at every cycle.
    try {
        std::rethrow_exception(raised);
    } catch (const std::exception& e) {
        const QString path = answer.file->keepUnreadable();
        throw Error(QString::fromUtf8(e.what()) + QStringLiteral("（收件箱回复已另存到%1）").arg(path));
    }
}

bool InboundCycle::kept(const Answer& answer, const Keeping& keeping) {
    if (answer.again) // kept once already, before a crash or a journal that failed: stored only where missing
        for (qint64 seq : keeping.kept)
            m_recheck.insert(seq);
    if (answer.cut)
        unconfirmed(QStringLiteral("%1收件箱的回复只收到%2字节%3，其中%"
                                   "4条完整的接收短信已记入接收短信日志，其余网关可能已交出：请向网关核对")
                        .arg(answer.again && !m_startedWaiting ? QStringLiteral("上次接收短信时程序中止：")
                                                               : QString())
                        .arg(answer.cut->arrived)
                        .arg(answer.cut->announced >= 0
                                 ? QStringLiteral("（共%1字节）").arg(answer.cut->announced)
                                 : QString())
                        .arg(keeping.messages));
    if (keeping.syncError.isEmpty() && keeping.unkept.isEmpty()) {
        answer.file->remove();
        return true;
    }
    return storeUnkept(*answer.file, keeping, answer.again, answer.ours);
}

bool InboundCycle::storeUnkept(InboxAnswerFile& answer, const Keeping& keeping, bool again, bool ours) {
    // What the journal could not take is stored now, one by one where the store refuses some of
    // it. The answer's file stays while anything of it is on disk nowhere else: kept again at the
    // next cycle, stored only where the store lacks it.
    const quint64 receivedBefore = m_context.status.received;
    bool settled = ours; // another store's answer waits for the day the journal or that store is back
    for (qsizetype i = 0; i < keeping.unkept.size() && settled; ++i) {
        QList<cycle::ReceivedMessage> part = keeping.unkept[i];
        QString error;
        try {
            if (again) // stored once before, perhaps
                part = notYetStored(part);
            error = store(part);
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        settled = error.isEmpty() ? (m_context.status.received += quint64(part.size()), true)
                                  : storeOneByOne(-1 - i, part, error);
    }
    const quint64 stored = m_context.status.received - receivedBefore;
    const bool done = settled && keeping.syncError.isEmpty();
    QString what;
    if (!keeping.addError.isEmpty())
        what = QStringLiteral("接收短信日志%1无法写入（%2），%3条接收短信未能记入，%4条已直接保存")
                   .arg(m_journal.path(), keeping.addError)
                   .arg(std::accumulate(keeping.unkept.begin(), keeping.unkept.end(), qsizetype(0),
                                        [](qsizetype n, const auto& part) { return n + part.size(); }))
                   .arg(stored);
    else
        what = QStringLiteral("接收短信日志%1无法写入磁盘（%2）").arg(m_journal.path(), keeping.syncError);
    m_context.log.logLine(
        what +
        (done ? QString() : QStringLiteral("；收件箱回复留在%1，下次接收时再保存").arg(answer.path())) +
        QLatin1Char('(') + LogTimeStamp(m_context.clock.now()) + QLatin1Char(')'));
    if (done)
        answer.remove();
    return done;
}

} // namespace smsc::inbound
