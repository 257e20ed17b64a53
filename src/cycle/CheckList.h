#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <functional>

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
    bool inbox() const { return sysNos.isEmpty(); }

    bool operator==(const CheckItem&) const = default;
};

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
// record a line: an item, or "checked" (everything before it was checked, by whom and when).
// Several programs may write it (the centre, and the command line's acknowledgement): each
// writes under the file's lock, and readers pick up what another wrote when the file changed.
class CheckList {
public:
    explicit CheckList(QString path) : m_path(std::move(path)) {}
    const QString& path() const { return m_path; }
    static QString PathFor(const QString& settingsPath);
    // The name of the user this program runs as, for an acknowledgement.
    static QString CurrentUser();

    // Writes the item down, flushed, before the rows are booked; the reason when it could not be.
    QString add(const CheckItem& item);
    // Marks everything written so far checked; the number of rows and inbox answers it covered,
    // or the reason in error.
    struct Acknowledged {
        int rows = 0;
        int inbox = 0;
    };
    Acknowledged acknowledge(const CheckedBy& checked, QString* error);

    // Reads the file again when it changed since the last reading; true when it did. A file that
    // cannot be read keeps what was read before (the reason in lastError).
    bool refresh();
    const QList<CheckItem>& unchecked() const { return m_unchecked; }
    const CheckedBy& lastChecked() const { return m_lastChecked; }
    const QString& lastError() const { return m_lastError; }

private:
    // Runs write on the file opened for appending and locked; the reason when it failed.
    QString locked(const std::function<QString(int fd)>& write);

    QString m_path;
    QList<CheckItem> m_unchecked;
    CheckedBy m_lastChecked;
    QString m_lastError;
    qint64 m_size = -1;
    qint64 m_modified = -1;
    quint64 m_inode = 0;
};

} // namespace smsc::cycle
