#pragma once

#include "core/OffThread.h"
#include "cycle/CycleContext.h"
#include "cycle/Journal.h"
#include "inbound/InboxStore.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace smsc::gateway {
struct HttpExchange;
}
namespace smsc::store {
struct GatewayAccount;
}

namespace smsc::inbound {

class InboxAnswerFile;

// One run of the inbound cycle after its timer was disarmed: the account, one inbox query, and a
// row of SMSRecv for each message the gateway handed out.
//
// A run waits on the program's event loop, never inside it: for the inbox's answer, for work off
// the program's thread (syncing, reading and keeping a large answer), and between two parts it
// stores. Each of its steps names the one that follows; docs/event-loop.md says what may run
// meanwhile.
//
// The gateway hands a message out once, so what was fetched is written to the inbound journal
// before it is stored and dropped from it once stored. A part the store refuses waits there, and
// is stored at the start of a later cycle, before the inbox is asked again; a message the store
// already holds (by number, gateway id and time) is not stored twice.
class InboundCycle {
public:
    // Tries of a refused message, and cycles of a part of which the store takes nothing, before
    // it is put aside.
    static constexpr int kMessageTries = 3;

    // What escaped a run: errors of reading the reply (a document that cannot be loaded, a
    // malformed escape, a short record), with nothing stored; empty when nothing did.
    using Done = std::function<void(const QString& escaped)>;

    InboundCycle(cycle::CycleContext context, cycle::Journal& journal)
        : m_context(std::move(context)), m_journal(journal) {}
    // A run under way ends here: its request is abandoned, its work off the thread waited for,
    // and done is not called.
    ~InboundCycle();
    InboundCycle(const InboundCycle&) = delete;
    InboundCycle& operator=(const InboundCycle&) = delete;

    // The longest inbox answer taken: every message users sent back since the last fetch, which
    // the gateway hands out once. Read as it arrives, so memory follows what actually came.
    static constexpr qint64 kMaxInboxReplyBytes = 64 * 1024 * 1024;
    // Messages stored per transaction.
    static constexpr int kInboxPartSize = 1000;

    // Starts a run and returns; done runs once, when it has ended (from inside start when it
    // ends without waiting).
    void start(Done done);
    // The log was emptied: the next failure is said again, and no recovery line follows one the
    // operator can no longer read.
    void newLog() { m_lastFailure.clear(); }

private:
    // What follows a step that may wait: its outcome (false: the run goes no further).
    using Next = std::function<void(bool ok)>;

    // The steps of a run, each handing over to the next.
    void begin();
    // Runs a step called from the event loop: what it raises ends the run.
    void step(const std::function<void()>& work);
    // The run's end, whatever way it ends: its time and count for the status, and done.
    void finish(const QString& escaped = {});

    // An answer that ended before its last byte: how much of it arrived, and what it announced
    // (-1: nothing).
    struct CutAnswer {
        qint64 arrived = 0;
        qint64 announced = -1;
    };

    // One inbox query under way.
    struct Fetch;
    // Asks the inbox, its answer on disk as it arrives, and keeps its messages in the journal;
    // then runs when that has ended, however it ended.
    void fetch(const store::GatewayAccount& account, const QStringList& storeKeys,
               std::function<void()> then);
    // The inbox answered (or did not): the answer's file synced and read back, off the thread.
    void answered(const std::shared_ptr<Fetch>& fetch, std::function<void()> then);
    // What the answer holds, kept; or why nothing of it can be.
    void read(const std::shared_ptr<Fetch>& fetch, std::function<void()> then);
    // An answer an earlier fetch left on disk (a crash, a journal that failed) is kept in the
    // journal before anything else; false when it must wait.
    void keepLeftAnswer(const QStringList& storeKeys, Next then);
    // An answer to keep: its file, and its body as read from it.
    struct Answer {
        std::shared_ptr<InboxAnswerFile> file;
        std::optional<CutAnswer> cut;
        QByteArray body;
        bool enterprise = false;
        QString entryStore; // the keys of the store it was fetched for, as its entries carry them
        bool again = false; // kept once before, so stored only where the store lacks it
        bool ours = true;   // fetched for the store in use, which may take what the journal cannot
    };
    // The answer's messages (those of its whole records, when it was cut) into the journal, flushed;
    // the answer's file goes once every one of them is there or stored. Next: false while the file
    // must stay.
    void keepAnswer(const Answer& answer, Next then);
    // What keeping an answer in the journal came to.
    struct Keeping {
        QList<qint64> kept;                          // the journal's entries
        QList<QList<cycle::ReceivedMessage>> unkept; // parts the journal could not take
        qsizetype messages = 0;
        QString addError, syncError;
    };
    // The off-thread work of keepAnswer raised: the answer's file set aside for the operator, and
    // an error raised that says where.
    [[noreturn]] void unreadable(const Answer& answer, std::exception_ptr raised);
    // What keepAnswer kept, settled: the answer's file goes unless it must stay (false).
    bool kept(const Answer& answer, const Keeping& keeping);
    // The parts the journal could not take (or flush) stored at once, and said; false while the
    // answer's file must stay.
    bool storeUnkept(InboxAnswerFile& answer, const Keeping& keeping, bool again, bool ours);
    // Replies the gateway may have handed out and the centre did not take: said every time,
    // counted, and the centre's problem until the operator starts it again.
    void unconfirmed(const QString& why);
    // A message the store refused for good, with its reason.
    struct AsideMessage {
        cycle::ReceivedMessage message;
        QString reason;
    };

    // Stores the messages kept in the journal, each part one transaction; false when the store
    // refused or could not be reached (what is left waits there). afterRestart: what the store
    // holds already (stored just before a crash) is left out.
    void storeWaiting(const QStringList& storeKeys, bool afterRestart, Next then);
    // The entries from the one at `from`, a part each time the program's events have run.
    struct Waiting {
        QStringList storeKeys;
        QList<cycle::JournalEntry> entries;
        bool afterRestart = false;
    };
    void storeFrom(const std::shared_ptr<const Waiting>& waiting, qsizetype from, Next then);
    // A part the store refused while it answers: its messages one by one, a few tries each; those
    // it refuses for good are put aside while the others are stored, and the part leaves the
    // journal. False when the store is out of reach, or has taken none of its messages in fewer
    // than kMessageTries cycles running: the part waits.
    // key: the part's journal entry; a negative one for a part the journal could not take (its
    // place in the answer), which stays in the answer's file instead.
    bool storeOneByOne(qint64 key, const QList<cycle::ReceivedMessage>& messages, const QString& partError);
    bool storeAnswers();
    // Appends the messages to the put-aside file beside the journal, flushed; said once, counted.
    // False when the file cannot be written.
    bool putAside(const QList<AsideMessage>& messages);
    // Says once per store in use how many kept messages belong to other stores.
    void reportForeign(const QStringList& storeKeys);
    // The messages of a journal entry the store does not hold yet. Raises when it cannot be asked.
    QList<cycle::ReceivedMessage> notYetStored(const QList<cycle::ReceivedMessage>& messages);
    // One transaction; the store's reason when it refused.
    QString store(const QList<cycle::ReceivedMessage>& messages);
    // The messages of this store waiting in the journal, for the summary and the metrics.
    void countWaiting(const QStringList& storeKeys);
    // The store refused messages: said like failed(), with what waits in the journal.
    void refused(const QString& why);
    // False, said in the log and counted, when the inbox gave nothing that can be read.
    // arrived: body bytes kept from an answer cut short, said by the caller.
    bool usable(const gateway::HttpExchange& exchange, const QString& inbox, qint64 arrived);
    // The inbox answered with something readable: a failure said before is over.
    void noteRecovery();
    // A fetch that stored nothing: logged once while the reason stays the same, counted, and shown
    // in the status summary.
    void failed(const QString& why, const QString& outcome);

    cycle::CycleContext m_context;
    cycle::Journal& m_journal;
    QString m_lastFailure;
    bool m_unconfirmedSinceRecovery = false; // the failure said last may have lost replies
    bool m_fetchedOnce = false;              // a fetch of this run was good
    QString m_reportedForeign;               // the store whose count of other stores' messages was last said
    QString m_lastRefusal;                   // the store's reason for the part that waits
    QSet<qint64> m_recheck; // journal entries that may be stored in part: stored again without duplicates
    QHash<qint64, int> m_wholeRefusals; // cycles in a row in which the store took none of an entry
    bool m_startedWaiting = false;      // the journal's entries of an earlier run were stored

    // The run under way.
    Done m_done;
    QElapsedTimer m_took;
    quint64 m_receivedBefore = 0;
    quint64 m_request = 0; // the inbox query out, 0 when none
    QObject m_here;        // the steps queued for the event loop; gone with the cycle
    OffThread m_offThread; // last: gone first, its work waited for while all else is there
};

} // namespace smsc::inbound
