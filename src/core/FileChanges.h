#pragma once

#include <QString>
#include <QStringList>

namespace smsc {

// Waits for files to change, as the kernel tells it (inotify on their folders, so that a file made
// or replaced later counts too): what another program's commit to a SQLite store writes, its
// database file and its write-ahead log. Not a thread of its own: the caller waits in wait().
class FileChanges {
public:
    explicit FileChanges(const QStringList& paths);
    ~FileChanges();
    FileChanges(const FileChanges&) = delete;
    FileChanges& operator=(const FileChanges&) = delete;

    // Whether the kernel watches them; false where it cannot (the caller then asks on a timer).
    bool watching() const { return m_fd >= 0; }
    // Waits up to ms for one of the files to change; true when one did (every change since the
    // last call counts once).
    bool wait(int ms);

private:
    int m_fd = -1;
    QStringList m_names; // the files' names in their folders
};

} // namespace smsc
