#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace smsc {
class LogSink;
}

namespace smsc::cycle {

// A message from a mobile user, as the inbox handed it out.
struct ReceivedMessage {
    QString cellNumber;
    QString content;
    QString fromCom;
    QString messageId;
    QString handleTime;
    bool hasFromCom = true; // the enterprise inbox gives none: the column keeps its default
    QString record;         // the whole record as the inbox gave it, when it held more fields

    bool operator==(const ReceivedMessage&) const = default;
};

// A submission the gateway accepted, written down before its booking runs; or a part of a fetched
// inbox, written down before it is stored (`received` not empty, the booking fields unused).
struct JournalEntry {
    qint64 seq = 0;       // its number in the journal, given when it is added
    QString store;        // the keys of the store it belongs to (Journal::EntryStore), blank-separated
    bool packed = false;  // one packed request for all rows, or a single row
    QList<qint64> sysNos; // the rows, in the order they were submitted
    QString messageId;
    QString content;   // single sending: the queued text, which decides whether the signature is added
    QString signature; // single sending: the signature of the account
    QList<ReceivedMessage> received;
    // Written before the request went out: what the gateway made of it is not known yet. Replaced
    // by the acceptance, or done once its outcome is booked; one left at a start is a request
    // that may have been sent, never to be sent again.
    bool intent = false;
    // An intent written down (and flushed) while its request waits to be written, with the boot
    // it was written in; marked issued in place just before the request's first byte. One still
    // staged at a start of the same boot was never written to the gateway (the system's buffers,
    // which hold the mark, outlive the program), and is dropped: its rows are sent as if nothing
    // happened. One of an earlier boot may have lost its mark with the power: of unknown fate.
    bool staged = false;
    QString boot;
    // An intent: when it was written down, as its request was about to go (invalid in entries of
    // earlier versions).
    QDateTime at;
    // Put aside: the store refused its booking for good, with this reason. Kept, not replayed
    // at every cycle; its rows are not sent again.
    QString aside;

    bool operator==(const JournalEntry&) const = default;
};

struct JournalReading {
    QList<JournalEntry> pending; // in the order they were added
    int badLines = 0;            // lines that are not a whole record (a torn write, damage): ignored
    qint64 lastSeq = 0;
};

// The journal's text: one JSON object per line, "add" records, "aside" records (an added entry
// put aside, with the reason) and "done" records.
JournalReading ReadJournal(const QByteArray& text);
QByteArray JournalAddLine(const JournalEntry& entry);
QByteArray JournalAsideLine(qint64 seq, const QString& reason);
QByteArray JournalDoneLine(qint64 seq);

// Requests out and outcomes accepted by the gateway, not yet known to be booked (the booking
// journal), or messages fetched from the inbox and not yet known to be stored (the inbound
// journal). An entry is appended before its request (or booking, or insert) and dropped once that
// committed, so one that failed, or a process that died, is settled from here instead of by
// sending or fetching again.
//
// An entry reaches the operating system at once, which a process that dies keeps. An intent is
// flushed to disk before its request goes out; other entries only when their booking fails. Until
// then the store's own commit is what must last: a booking that committed makes the entry moot,
// and one that failed flushes it.
class Journal {
public:
    // A file holding this much of entries already done, and four times as much as its pending
    // entries take, is written again with only those (emptied when none is left): a rewrite copies
    // at most a fifth of the file, so storing a large answer part by part never waits for copies
    // of what is left of it.
    static constexpr qint64 kCompactBytes = 64 * 1024;

    // name: what the log calls the file.
    explicit Journal(QString path, QString name = QStringLiteral("发送结果日志"))
        : m_path(std::move(path)), m_name(std::move(name)) {}
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    const QString& path() const { return m_path; }

    // In $STATE_DIRECTORY when the service manager gives one, else next to the settings file;
    // named after the settings file, with the suffix given.
    static QString PathFor(const QString& settingsPath, const QString& suffix = QStringLiteral(".journal"));
    // Identifies a store by what reaches it, not by its credentials: a password changed or keys
    // written in another order leave the key as it was.
    static QString StoreKey(const QString& connectionString);
    // The keys entries of this store may carry, the one new entries get first: the key of what the
    // store says it is (DbOperations::storeIdentity) when it says anything, so that the store
    // reached another way (another host name, a failover address, a SQLite file moved) is the
    // same store; then StoreKey, and the key of the whole string, which earlier versions used.
    static QStringList StoreKeys(const QString& connectionString, const QString& identity = QString());
    // What a new entry of the store with these keys carries: both the key of what the store says
    // it is and that of the connection string, so that the entry is this store's when either
    // matches (a SQLite file restored from a backup has a new identity and the same string; a
    // store reached another way, the same identity and another string).
    static QString EntryStore(const QStringList& storeKeys);
    // Whether what an entry carries (EntryStore, or one key of earlier versions) names the store
    // with these keys.
    static bool IsOfStore(const QString& entryStore, const QStringList& storeKeys);

    // The store's pending entries, oldest first. The file is read on first use, under an exclusive
    // lock that this object keeps, so that no second process writes to it; lines that are not
    // whole records are reported to the log once and left out when the file is written again.
    // Raises smsc::Error when the file exists and cannot be read, or another process holds it.
    QList<JournalEntry> pending(const QStringList& storeKeys, LogSink& log);
    // The intents of every store whose requests were issued: left by a centre that ended with them
    // out. Raises as pending does.
    QList<JournalEntry> issuedIntents(LogSink& log);
    // Pending entries of other stores than these: kept, and never booked here.
    int foreignCount(const QStringList& storeKeys) const { return int(foreignEntries(storeKeys).size()); }
    QList<JournalEntry> foreignEntries(const QStringList& storeKeys) const;
    // Whether an entry could be appended now (the file can be opened for it); why not in `why`.
    bool writable(LogSink& log, QString* why);
    // Appends the entry; returns its number. Raises smsc::Error when it cannot be written.
    qint64 add(JournalEntry entry, LogSink& log);
    // Appends the entries with one write, numbering each. Raises smsc::Error when they cannot be
    // written (none of them counts then).
    void add(QList<JournalEntry>& entries, LogSink& log);
    // Writes the entry again under its own number, in place of what it was (an intent that became
    // an acceptance). Raises smsc::Error when it cannot be written.
    void replace(const JournalEntry& entry);
    // The staged intent's request is about to be written: marked issued, in place (not flushed).
    // Raises smsc::Error when the mark could not be written; the request must not go then.
    void issue(qint64 seq);
    // This boot of the system, as intents carry it; empty when it cannot be told.
    static QString CurrentBoot();
    // Flushes what was appended to disk: the intents before their requests go out, entries whose
    // booking failed. Raises smsc::Error.
    void sync();
    // Marks the entry as put aside, with the store's reason, flushed to disk. Raises smsc::Error.
    void putAside(qint64 seq, const QString& reason);
    // The entry's booking committed. Not flushed: replaying an entry is harmless, since its rows are
    // booked only while they are still queued, and its messages stored only where the store lacks
    // them. compact: false while more entries are about to be done at once, so that what is left
    // of a large set is not copied again on each one's way out.
    void done(qint64 seq, bool compact = true) { done(QList<qint64>{seq}, compact); }
    // The same for several entries, their records written at once.
    void done(const QList<qint64>& seqs, bool compact = true);

private:
    void load(LogSink& log);
    int lock();
    // Appends lines with one write; seq: the entry a line writes, whose place is kept (0: none).
    struct Line {
        qint64 seq = 0;
        QByteArray text;
    };
    void append(const QList<Line>& lines);
    void append(const QByteArray& line, qint64 seq = 0) { append(QList<Line>{{seq, line}}); }
    void rewrite();
    void closeFile();
    struct LinePlace {
        qint64 offset = 0;
        qint64 length = 0;
    };
    bool strike(qint64 seq, const QList<LinePlace>& places);
    // Writes bytes at an offset of the file, not at its end; the error number, or 0.
    int writeAt(qint64 offset, const QByteArray& bytes);

    QString m_path;
    QString m_name;
    int m_fd = -1;          // open for appending, and locked, from the first reading on
    int m_atFd = -1;        // the same file, for writes in place
    qint64 m_bytes = 0;     // the file's length as this object wrote it
    bool m_torn = false;    // a write failed: what it left after m_bytes is cut off before the next
    bool m_cutSaid = false; // a torn line was cut off and is yet to be said
    qint64 m_liveBytes = 0; // what of it the pending entries take
    QHash<qint64, qint64> m_entryBytes;       // the length of each pending entry's line
    QHash<qint64, QList<LinePlace>> m_places; // where the lines of entries this object wrote stand
    QList<qint64> m_owed;                     // entries done whose done record could not be written yet
    QHash<qint64, qint64> m_stagedMark;       // where the mark of each staged intent stands
    bool m_loaded = false;
    QList<JournalEntry> m_pending; // of every store
    qint64 m_lastSeq = 0;
};

} // namespace smsc::cycle
