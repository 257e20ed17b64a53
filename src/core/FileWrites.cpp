/*
 * Brings data to the kernel and names to the disk: WriteAll() hands over bytes without flushing
 * them, FlushFolder() syncs the folder that holds a file.
 */
#include "core/FileWrites.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace smsc {

int WriteAll(int fd, const char* data, qsizetype size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        // A write may take fewer bytes than asked: 60 of 100 leaves 40 for the next round.
        data += n;
        size -= n;
    }
    return 0;
}

bool FlushFolder(const QString& path) {
    const int fd = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    return flushed;
}

} // namespace smsc
