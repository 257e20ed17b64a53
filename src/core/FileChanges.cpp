/*
 * Turns inotify events on the files' folders into a yes or no from wait(), matching by bare file
 * name; the constructor sets up all the watches or gives up the descriptor, after which wait()
 * returns false at once.
 */
#include "core/FileChanges.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cerrno>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace smsc {

FileChanges::FileChanges(const QStringList& paths) {
    // Non-blocking, so that the read loop in wait() ends once the queue is empty instead of
    // hanging there.
    m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0)
        return;
    QSet<QString> folders;
    for (const QString& path : paths) {
        const QFileInfo file(path);
        m_names << file.fileName();
        folders << file.absolutePath();
    }
    for (const QString& folder : folders)
        if (::inotify_add_watch(m_fd, QFile::encodeName(folder).constData(),
                                IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) < 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
}

FileChanges::~FileChanges() {
    if (m_fd >= 0)
        ::close(m_fd);
}

bool FileChanges::wait(int ms) {
    if (m_fd < 0)
        return false;
    pollfd ready{m_fd, POLLIN, 0};
    if (::poll(&ready, 1, ms) <= 0)
        return false;
    bool changed = false;
    alignas(inotify_event) char buffer[8192];
    ssize_t n = 0;
    while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0 && m_names.contains(QFile::decodeName(event->name)))
                changed = true;
            // Events vary in length: the padded name follows the fixed part, and len counts it.
            at += ssize_t(sizeof(inotify_event)) + event->len;
        }
    }
    return changed;
}

} // namespace smsc
