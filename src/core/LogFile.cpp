#include "core/LogFile.h"

#include <QDir>
#include <QFileInfo>

namespace smsc {

LogFile::LogFile(QString path, qint64 maxBytes, int keep)
    : m_path(std::move(path)), m_maxBytes(maxBytes), m_keep(std::max(1, keep)) {}

QString LogFile::DefaultPath() {
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || QDir::isRelativePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/smscenter/smscenter.log");
}

bool LogFile::open() {
    if (m_file.isOpen())
        return true;
    const QString folder = QFileInfo(m_path).absolutePath();
    // A folder of its own is the owner's only from the start; one that was there (/var/log) stays
    // as it is.
    if (!QFileInfo(folder).isDir() &&
        !(QDir().mkpath(QFileInfo(folder).absolutePath()) &&
          QDir().mkdir(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))) {
        m_error = QStringLiteral("无法创建文件夹%1").arg(folder);
        return false;
    }
    // Phone numbers and texts: the owner's only, from the file's first byte (the mode goes with
    // the call that creates it, so no other user can open it in between); an older file's mode
    // is mended.
    constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    m_file.setFileName(m_path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append, kOwnerOnly)) {
        m_error = m_file.errorString();
        return false;
    }
    m_file.setPermissions(kOwnerOnly);
    return true;
}

void LogFile::rotate() {
    m_file.close();
    QFile::remove(m_path + QStringLiteral(".%1").arg(m_keep));
    for (int i = m_keep - 1; i >= 1; --i)
        QFile::rename(m_path + QStringLiteral(".%1").arg(i), m_path + QStringLiteral(".%1").arg(i + 1));
    QFile::rename(m_path, m_path + QStringLiteral(".1"));
}

bool LogFile::write(const QString& stamp, const QString& line) {
    if (!open())
        return false;
    const QByteArray text = (stamp + QLatin1Char(' ') + line + QLatin1Char('\n')).toUtf8();
    if (m_file.size() > 0 && m_file.size() + text.size() > m_maxBytes) {
        rotate();
        if (!open())
            return false;
    }
    if (m_file.write(text) != text.size() || !m_file.flush()) {
        m_error = m_file.errorString();
        m_file.close();
        return false;
    }
    return true;
}

} // namespace smsc
