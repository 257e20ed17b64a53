/*
 * Lets one process at a time hold an exclusive lock on a file named after the executable. The
 * constructor takes the folder it is given or asks LockFolder for one, opens the file there and
 * tries the lock without waiting. The outcome is left in m_state, with m_error set for failures
 * other than a lock held elsewhere.
 */
#include "app/SingleInstance.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace smsc::app {

namespace {

QString Reason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

bool IsFolder(const QString& path) {
    struct stat info {};
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &info) == 0 &&
           S_ISDIR(info.st_mode);
}

} // namespace

QString SingleInstance::LockFolder(const QString& executableFileName, QString* error) {
    const QString unit = qEnvironmentVariable("RUNTIME_DIRECTORY").section(QLatin1Char(':'), 0, 0);
    if (IsFolder(unit))
        return unit;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (IsFolder(runtime))
        return runtime;

    const QString folder = QDir::tempPath() + QLatin1Char('/') + executableFileName + QLatin1Char('-') +
                           QString::number(::geteuid());
    const QByteArray name = QFile::encodeName(folder);
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
        *error = QStringLiteral("cannot create lock folder %1: %2").arg(folder, Reason(errno));
        return {};
    }
    // Anyone may have made it first in a shared temporary directory: use it only when it is ours.
    struct stat info {};
    // lstat does not follow a symbolic link, so a link placed under this name fails the folder
    // test below, wherever it points.
    if (::lstat(name.constData(), &info) != 0) {
        *error = QStringLiteral("cannot use lock folder %1: %2").arg(folder, Reason(errno));
        return {};
    }
    // No permission bit for group or others may be set: 0700 passes, 0755 leaves 055 and is
    // refused.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        *error =
            QStringLiteral("cannot use lock folder %1: it is not a folder private to this user").arg(folder);
        return {};
    }
    return folder;
}

SingleInstance::SingleInstance(const QString& executableFileName, const QString& folder) {
    const QString dir = folder.isEmpty() ? LockFolder(executableFileName, &m_error) : folder;
    if (dir.isEmpty())
        return;
    m_path = dir + QLatin1Char('/') + executableFileName + QStringLiteral(".lock");
    const int fd =
        ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        m_error = QStringLiteral("cannot open lock file %1: %2").arg(m_path, Reason(errno));
        return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close(), which may change errno.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            m_state = State::HeldByOther;
        } else {
            m_error = QStringLiteral("cannot lock %1: %2").arg(m_path, Reason(error));
        }
        return;
    }
    // The lock lasts as long as this descriptor stays open, so it is kept until the destructor.
    // The lock file itself stays on disk; its mere existence does not mean that an instance runs.
    m_fd = fd;
    m_state = State::Acquired;
}

SingleInstance::~SingleInstance() {
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace smsc::app
