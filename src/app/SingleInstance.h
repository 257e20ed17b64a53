#pragma once

#include <QString>

namespace smsc::app {

// A lock file named after the executable's file name in the runtime directory, held for the life
// of the process; the kernel releases it when the process ends, however it ends.
class SingleInstance {
public:
    explicit SingleInstance(const QString& executableFileName);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // False when another running copy of the same executable name holds the lock.
    bool acquired() const { return m_fd >= 0; }
    const QString& lockPath() const { return m_path; }

private:
    QString m_path;
    int m_fd = -1;
};

} // namespace smsc::app
