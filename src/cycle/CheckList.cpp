#include "cycle/CheckList.h"

#include "core/FileWrites.h"
#include "cycle/Journal.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace smsc::cycle {

namespace {

const QString kRows = QStringLiteral("rows");
const QString kCells = QStringLiteral("cells");
const QString kAt = QStringLiteral("at");
const QString kCentre = QStringLiteral("centre");
const QString kWhy = QStringLiteral("why");
const QString kChecked = QStringLiteral("checked");
const QString kBy = QStringLiteral("by");

QString Stamp(const QDateTime& at) {
    return at.toString(Qt::ISODate);
}

QByteArray Line(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

QByteArray ItemLine(const CheckItem& item) {
    QJsonArray rows;
    for (qint64 sysNo : item.sysNos)
        rows << QString::number(sysNo); // as text: a JSON number would lose the digits of a large one
    return Line({{kRows, rows},
                 {kCells, item.cells},
                 {kAt, Stamp(item.at)},
                 {kCentre, item.centre},
                 {kWhy, item.why}});
}

struct Reading {
    QList<CheckItem> unchecked;
    CheckedBy lastChecked;
};

Reading Read(const QByteArray& text) {
    Reading r;
    const QList<QByteArray> lines = text.split('\n');
    // The last piece has no line end: a write that was cut off, or none at all.
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        const QJsonObject o = QJsonDocument::fromJson(lines[i]).object();
        if (o.value(kChecked).isString()) {
            r.unchecked.clear();
            r.lastChecked = {o.value(kBy).toString(),
                             QDateTime::fromString(o.value(kChecked).toString(), Qt::ISODate)};
        } else if (o.value(kRows).isArray() && o.value(kWhy).isString()) {
            CheckItem item;
            for (const QJsonValue& v : o.value(kRows).toArray())
                item.sysNos << v.toString().toLongLong();
            item.cells = o.value(kCells).toString();
            item.at = QDateTime::fromString(o.value(kAt).toString(), Qt::ISODate);
            item.centre = o.value(kCentre).toString();
            item.why = o.value(kWhy).toString();
            r.unchecked << item;
        }
    }
    return r;
}

QString Reason(const QString& path, int error) {
    return QStringLiteral("无法写入待核对清单%1：%2").arg(path, QString::fromLocal8Bit(std::strerror(error)));
}

} // namespace

QString CheckList::PathFor(const QString& settingsPath) {
    return Journal::PathFor(settingsPath, QStringLiteral(".to-check"));
}

QString CheckList::locked(const std::function<QString(int fd)>& write) {
    const QByteArray name = QFile::encodeName(m_path);
    const bool created = ::access(name.constData(), F_OK) != 0;
    const int fd = ::open(name.constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return Reason(m_path, errno);
    // Made by root on the command line in the service's folder: the service's, as the folder is.
    struct stat folder {};
    if (created && ::geteuid() == 0 &&
        ::stat(QFile::encodeName(QFileInfo(m_path).absolutePath()).constData(), &folder) == 0 &&
        ::fchown(fd, folder.st_uid, folder.st_gid) != 0) {
        const int error = errno;
        ::close(fd);
        return Reason(m_path, error);
    }
    QString error;
    if (::flock(fd, LOCK_EX) != 0)
        error = Reason(m_path, errno);
    else
        error = write(fd);
    ::close(fd);
    if (created)
        FlushFolder(m_path);
    return error;
}

QString CheckList::CurrentUser() {
    if (const passwd* user = ::getpwuid(::geteuid()))
        return QString::fromLocal8Bit(user->pw_name);
    return QString::number(::geteuid());
}

QString CheckList::add(const CheckItem& item) {
    // Rows booked again after a booking that failed are listed once.
    refresh();
    if (!item.inbox() && std::any_of(m_unchecked.begin(), m_unchecked.end(),
                                     [&item](const CheckItem& i) { return i.sysNos == item.sysNos; }))
        return {};
    const QString error = locked([this, &item](int fd) {
        const QByteArray line = ItemLine(item);
        if (const int e = WriteAll(fd, line))
            return Reason(m_path, e);
        return ::fdatasync(fd) == 0 ? QString() : Reason(m_path, errno);
    });
    refresh();
    return error;
}

CheckList::Acknowledged CheckList::acknowledge(const CheckedBy& checked, QString* error) {
    Acknowledged done;
    *error = locked([this, &checked, &done](int fd) {
        QByteArray text;
        char buffer[16 * 1024];
        ssize_t n = 0;
        off_t at = 0;
        while ((n = ::pread(fd, buffer, sizeof buffer, at)) > 0) {
            text.append(buffer, n);
            at += n;
        }
        if (n < 0)
            return Reason(m_path, errno);
        const QList<CheckItem> unchecked = Read(text).unchecked;
        done = {RowsIn(unchecked), InboxAnswersIn(unchecked)};
        // What was checked needs no keeping: the file holds only who checked last.
        const QByteArray line = Line({{kChecked, Stamp(checked.at)}, {kBy, checked.by}});
        if (::ftruncate(fd, 0) != 0)
            return Reason(m_path, errno);
        if (const int e = WriteAll(fd, line))
            return Reason(m_path, e);
        return ::fdatasync(fd) == 0 ? QString() : Reason(m_path, errno);
    });
    refresh();
    return done;
}

bool CheckList::refresh() {
    struct stat st {};
    const QByteArray name = QFile::encodeName(m_path);
    if (::stat(name.constData(), &st) != 0) {
        const bool had = !m_unchecked.isEmpty() || m_size > 0;
        if (errno == ENOENT) {
            m_unchecked.clear();
            m_size = 0;
            m_lastError.clear();
        } else {
            m_lastError = QString::fromLocal8Bit(std::strerror(errno));
        }
        return had && errno == ENOENT;
    }
    const qint64 modified = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (st.st_size == m_size && modified == m_modified && quint64(st.st_ino) == m_inode)
        return false;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_lastError = file.errorString();
        return false;
    }
    Reading r = Read(file.readAll());
    m_size = st.st_size;
    m_modified = modified;
    m_inode = quint64(st.st_ino);
    m_lastError.clear();
    const bool changed = r.unchecked != m_unchecked || r.lastChecked != m_lastChecked;
    m_unchecked = std::move(r.unchecked);
    m_lastChecked = r.lastChecked;
    return changed;
}

int RowsIn(const QList<CheckItem>& items) {
    int rows = 0;
    for (const CheckItem& item : items)
        rows += int(item.sysNos.size());
    return rows;
}

int InboxAnswersIn(const QList<CheckItem>& items) {
    return int(std::count_if(items.begin(), items.end(), [](const CheckItem& i) { return i.inbox(); }));
}

} // namespace smsc::cycle
