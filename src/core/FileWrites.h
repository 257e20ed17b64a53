#pragma once

#include <QByteArray>
#include <QString>

namespace smsc {

// Writes every byte to the file descriptor, again after an interruption; 0, or the error number
// of the write that failed (EIO for one that wrote nothing).
int WriteAll(int fd, const char* data, qsizetype size);
inline int WriteAll(int fd, const QByteArray& bytes) {
    return WriteAll(fd, bytes.constData(), bytes.size());
}

// A new name in a folder lasts a crash only once the folder itself was flushed: flushes the folder
// that holds path. False when it could not be.
bool FlushFolder(const QString& path);

} // namespace smsc
