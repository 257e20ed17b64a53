#pragma once

#include <QString>

namespace smsc::app {

// A lock file named after the executable's file name in the user's runtime folder, held for the
// life of the process; the kernel releases it when the process ends, however it ends. Only a copy
// that holds it keeps another from starting: a file left by another user elsewhere is never in the
// way, and a lock that cannot be taken for any other reason is an error with its path and cause.
class SingleInstance {
public:
    enum class State { Acquired, HeldByOther, Failed };

    // folder: where the lock lives; empty for LockFolder().
    explicit SingleInstance(const QString& executableFileName, const QString& folder = QString());
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    State state() const { return m_state; }
    bool acquired() const { return m_state == State::Acquired; }
    const QString& lockPath() const { return m_path; }
    // Why the lock could not be taken, when state() is Failed.
    const QString& error() const { return m_error; }

    // The systemd unit's runtime folder ($RUNTIME_DIRECTORY), else XDG_RUNTIME_DIR, else a folder
    // of the temporary directory private to this user ("<name>-<uid>", created with mode 0700).
    // Empty, with the reason in error, when the private folder is not this user's alone.
    static QString LockFolder(const QString& executableFileName, QString* error);

private:
    QString m_path;
    QString m_error;
    State m_state = State::Failed;
    int m_fd = -1;
};

} // namespace smsc::app
