#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <utility>

namespace smsc {
class LogSink;
}

namespace smsc::cycle {

// Something the operator must check with the gateway: rows whose request may have left without an
// answer coming back (of unknown fate: booked as failed, never sent again), or an inbox answer
// that may have handed out replies the centre did not take.
struct CheckItem {
    QList<qint64> sysNos; // the rows; empty for an inbox answer
    QString cells;        // their numbers, masked
    QDateTime at;
    QString centre; // which centre booked it
    QString why;
    qint64 seq = 0; // its number in the list, given as it is written down (0: not written yet)
    bool inbox() const { return sysNos.isEmpty(); }

    bool operator==(const CheckItem&) const = default;
};

class CheckList;
// Writes the item down in the list, saying what the list's file needed and, when it could not be
// written, that it is kept in this program and written later.
void NoteToCheck(CheckList& list, LogSink& log, const CheckItem& item);

// The rows the items name, and how many of them are inbox answers.
int RowsIn(const QList<CheckItem>& items);
int InboxAnswersIn(const QList<CheckItem>& items);

// The operator's last acknowledgement: who, and when.
struct CheckedBy {
    QString by;
    QDateTime at;
    bool operator==(const CheckedBy&) const = default;
};

// What is left to check, in a small file beside the journals that outlives restarts, one JSON
// record a line: an item, numbered; "checked" (the items up to a number were checked, by whom and
// when; in files of earlier versions, everything before it); or "listed" (the command line showed
// the items up to a number). Several programs may write it (the centre, and the command line's
// acknowledgement): each writes under the file's lock, and readers pick up what another wrote when
// the file changed. An item that could not be written (a full disk) is kept and written with the
// next, after what the failed write left of a line was cut off.
class CheckList {
public:
    // The list as shown: the number of its last written item, which an acknowledgement names so
    // that an item written after it was shown is not acknowledged with it. 0: nothing shown.
    static qint64 MarkOf(const QList<CheckItem>& items);

    explicit CheckList(QString path) : m_path(std::move(path)) {}
    const QString& path() const { return m_path; }
    static QString PathFor(const QString& settingsPath);
    // The name of the user this program runs as, for an acknowledgement.
    static QString CurrentUser();

    // Makes the file when there is none, so that a reader finds the list where the centre keeps it
    // (and never reads a missing one as empty); the reason when it could not be.
    QString create() {
        return locked([](int) { return QString(); });
    }
    // Writes the item down, flushed, before the rows are booked; the reason when it could not be.
    QString add(const CheckItem& item);
    // Marks the items up to the mark checked; the number of rows and inbox answers it covered and
    // of those left, or the reason in error.
    struct Acknowledged {
        int rows = 0;
        int inbox = 0;
        int rowsLeft = 0;
        int inboxLeft = 0;
    };
    Acknowledged acknowledge(const CheckedBy& checked, qint64 mark, QString* error);
    // The command line showed the items up to the mark: a later acknowledgement without a mark
    // takes that one. The reason when it could not be written down.
    QString listed(qint64 mark, const CheckedBy& by);
    // The mark of the last listing (0: none).
    qint64 lastListed() const { return m_lastListed; }
    // What was said of the file since the last call (a torn line cut off, lines that cannot be
    // read), for the log.
    QStringList takeSaid() { return std::exchange(m_said, {}); }

    // Reads the file again when it changed since the last reading; true when it did. A file that
    // cannot be read keeps what was read before (the reason in lastError). Items kept unwritten
    // are tried again first.
    bool refresh();
    // The items not checked: those of the file, then those not written yet.
    QList<CheckItem> unchecked() const { return m_unchecked + m_unwritten; }
    const CheckedBy& lastChecked() const { return m_lastChecked; }
    const QString& lastError() const { return m_lastError; }

private:
    // Runs write on the file opened for appending and locked; the reason when it failed.
    QString locked(const std::function<QString(int fd)>& write);
    // Under the lock: appends the items kept unwritten, numbered after what the file holds, a
    // torn last line cut off first. The reason when they could not be written (they stay kept).
    QString appendUnwritten(int fd);

    QString m_path;
    QList<CheckItem> m_unchecked;
    QList<CheckItem> m_unwritten;
    QStringList m_said;
    int m_badLinesSaid = 0;
    qint64 m_lastListed = 0;
    CheckedBy m_lastChecked;
    QString m_lastError;
    qint64 m_size = -1;
    qint64 m_modified = -1;
    quint64 m_inode = 0;
};

} // namespace smsc::cycle
