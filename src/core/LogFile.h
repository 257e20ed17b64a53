#pragma once

#include <QFile>
#include <QString>

namespace smsc {

// The log on disk: every line, with the time, in a file private to its owner (the window's log
// goes there too, and outlives the window's, which a start empties; headless, with --log-file). Past maxBytes the file becomes path.1, path.1
// becomes path.2 and so on; `keep` old files are kept.
class LogFile {
public:
    static constexpr qint64 kMaxBytes = 4 * 1024 * 1024;
    static constexpr int kKeep = 4;

    explicit LogFile(QString path, qint64 maxBytes = kMaxBytes, int keep = kKeep);

    const QString& path() const { return m_path; }
    // Appends one line; false when the file cannot be written (why in error()).
    bool write(const QString& stamp, const QString& line);
    QString error() const { return m_error; }

    // $XDG_STATE_HOME/smscenter/smscenter.log, or ~/.local/state/smscenter/smscenter.log.
    static QString DefaultPath();

private:
    bool open();
    void rotate();

    QString m_path;
    qint64 m_maxBytes;
    int m_keep;
    QFile m_file;
    QString m_error;
};

} // namespace smsc
