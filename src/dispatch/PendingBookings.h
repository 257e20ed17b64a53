#pragma once

#include "cycle/CheckList.h"
#include "cycle/Journal.h"
#include "store/SqlText.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

namespace smsc {
class Clock;
class LogSink;
namespace store {
class DbOperations;
class SqlDialect;
} // namespace store
} // namespace smsc

namespace smsc::dispatch {

// Row numbers as the log lines give them: "3,4,10".
QString SysNoList(const QList<qint64>& sysNos);

// What a row of unknown fate is booked with (Status -1): its request may have reached the gateway
// and no answer came back, so it is never sent again. One fixed text, so that the business can
// select exactly these rows and leave them out of what it queues again until they are checked.
QString UnknownFateMessage();
// Why a row is of unknown fate, as the list of rows to check gives it.
QString KilledWithRequestOut();

// Runs a bookkeeping batch as one transaction; false, with the store's reason in error, when it
// did not commit. A connection that is not open ran nothing, which is such a failure too.
bool RunBooking(store::DbOperations& db, const store::SqlBatch& batch, QString* error);

// The acceptance batch of a journaled submission. A message id longer than SendStatus holds is
// stored shortened, with a mark; the journal and the log keep it whole. Shared queue: the
// statements that touch only these rows; claims: the rows' claims go with the booking.
store::SqlBatch AcceptanceBatch(const store::SqlDialect& sql, const cycle::JournalEntry& entry,
                                bool sharedQueue = false, bool claims = false);

// Requests between their writing and their booking: each request's intent is written to the journal
// (and flushed) before the request goes out, the acceptance takes its place before its booking
// runs, and what a later cycle finds there is booked from there (an acceptance as sent, an intent
// as of unknown fate), so a message the gateway may have taken is never submitted again.
class PendingBookings {
public:
    PendingBookings(cycle::Journal& journal, store::DbOperations& db, LogSink& log, const Clock& clock,
                    cycle::CheckList& toCheck, QString centre)
        : m_journal(journal), m_db(db), m_log(log), m_clock(clock), m_toCheck(toCheck),
          m_centre(std::move(centre)) {}

    // The store this cycle books in, by its connection string and what it says it is (see
    // Journal::StoreKeys); sharedQueue: its queue is shared (the bookings touch only these rows);
    // claims: rows are claimed before they are submitted, and a booking takes the claims with it.
    void setStore(const QString& connectionString, const QString& identity, bool sharedQueue, bool claims);

    // An entry whose booking the store refused this many times, with the store answering
    // otherwise, is put aside: kept, said once, and no longer in the way of the other rows.
    static constexpr int kPutAsideAfter = 3;

    enum class Replay { Done, Unreadable, Failed };
    // Books what the journal holds for the store. Done: nothing is left pending but entries put
    // aside, and the cycle may send (leaving their rows alone). Otherwise the reason is in error
    // and the cycle sends nothing.
    Replay bookAll(QString* error);
    // The rows of this store's entries put aside, as of the last bookAll: never submitted again.
    const QSet<qint64>& asideRows() const { return m_asideRows; }
    int asideCount() const { return m_asideCount; }
    // Each entry put aside, as the operator looks it up: "SysNo n，短信ID id：the store's reason".
    const QStringList& asideDetails() const { return m_asideDetails; }
    // The next bookAll tries the entries put aside once more (the service was started again,
    // perhaps on a store that was mended). Without it they are tried again after a back-off that
    // doubles from kFirstAsideRetryMs up to kMaxAsideRetryMs while the store keeps refusing them.
    void retryAside() { m_retryAside = true; }
    static constexpr int kFirstAsideRetryMs = 2000;
    static constexpr int kMaxAsideRetryMs = 60000;

    // Rows of intents left by a centre that ended with their requests out, booked as failed by
    // the last bookAll: their fate is the gateway's to tell.
    int unknownBooked() const { return m_unknownBooked; }

    // Writes the intents down, staged, with one write, before their requests go out, numbering the
    // entries; they reach the disk with the next syncIntents. False, with the reason, when they
    // could not be written: none of their requests may go out.
    bool intend(QList<cycle::JournalEntry>& entries, QString* error);
    bool syncIntents(QString* error);
    // The intent's request is written now: issued. False, with the reason, when that could not be
    // marked: the request must not go out.
    bool issue(qint64 seq, QString* error);
    // The gateway accepted the intent's request: the entry becomes the acceptance, to be booked.
    void accepted(cycle::JournalEntry& entry);
    // The outcomes of these entries are booked, or nothing of them left this side: they are no
    // longer needed (0 stands for none).
    void settled(const QList<qint64>& seqs);
    void settled(qint64 seq) { settled(QList<qint64>{seq}); }
    // A booking did not commit: the acceptances written down must now outlast the store's outage.
    void bookingFailed();

    // Whether the journal holds intents a centre that ended with requests out left (of any store).
    bool intentsLeft();
    // The intents a centre that ended with requests out left, listed for the operator from the
    // journal alone (the store is out of reach: they are booked when it is back); how many rows.
    int listLeftIntents();

    // Whether an intent could be written down now; why not in `why`.
    bool journalWritable(QString* why) { return m_journal.writable(m_log, why); }

private:
    cycle::Journal& m_journal;
    store::DbOperations& m_db;
    LogSink& m_log;
    const Clock& m_clock;
    cycle::CheckList& m_toCheck;
    QString m_centre;
    // Of these rows, those still in SMS (with their numbers when asked for); false, with the
    // reason, when the store could not be asked.
    bool stillQueued(const QList<qint64>& sysNos, QList<qint64>* still, QString* error,
                     QStringList* cells = nullptr);
    // Whether these rows are in the list the operator checks.
    bool listed(const QList<qint64>& sysNos);
    // Books one entry's rows still queued; Failed with the reason when that did not commit.
    Replay bookEntry(cycle::JournalEntry entry, QString* error, bool* storeAnswered);
    // Says once per store in use how many entries belong to other stores.
    void reportForeign();
    // One entry of the journal: booked, kept aside, or Failed with the reason the replay stops.
    // retryAside: an entry put aside is booked again, not only looked at.
    Replay replay(const cycle::JournalEntry& entry, bool retryAside, QString* error);
    // An entry stays aside, for the page and the count.
    void keepAside(const cycle::JournalEntry& entry, const QString& reason);
    void putAside(const cycle::JournalEntry& entry, const QString& reason);

    QStringList m_storeKeys;
    bool m_shared = false;
    bool m_claims = false;
    QHash<qint64, int> m_refusals; // an entry's bookings refused in a row, by its number
    QSet<qint64> m_asideRows;
    int m_asideCount = 0;
    QStringList m_asideDetails;
    int m_unknownBooked = 0;
    bool m_retryAside = true;   // the first replay of a run tries them too
    QElapsedTimer m_asideSince; // since the entries put aside were last tried (invalid: none)
    int m_asideRetryMs = kFirstAsideRetryMs;
    QString m_reportedForeign; // the store whose count of other stores' entries was last reported
};

} // namespace smsc::dispatch
