/*
 * Keeps the list as a log of JSON lines that Read() replays from top to bottom into the items
 * still open. Writers go through locked(), which opens the file, takes the lock and runs the given
 * step; add() and listed() append, while acknowledge() rewrites the whole file. After writing they
 * call refresh(), which reads the file back into the members that the getters show. An item waits
 * in m_unwritten until a write of it was flushed, and gets its number from the file's contents
 * under the lock, so that two programs don't give out the same one.
 */
#include "cycle/CheckList.h"

#include "core/FileWrites.h"
#include "core/LogSink.h"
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
const QString kSeq = QStringLiteral("seq");
const QString kUpTo = QStringLiteral("upTo");
const QString kListed = QStringLiteral("listed");

QString Stamp(const QDateTime& at) {
    return at.toString(Qt::ISODate);
}

// Compact JSON escapes a line break inside a string, so a record stays on one line and '\n' can
// end it.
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
                 {kWhy, item.why},
                 {kSeq, QString::number(item.seq)}});
}

QByteArray CheckedLine(const CheckedBy& checked, qint64 upTo) {
    return Line({{kChecked, Stamp(checked.at)}, {kBy, checked.by}, {kUpTo, QString::number(upTo)}});
}

struct Reading {
    QList<CheckItem> unchecked;
    CheckedBy lastChecked;
    qint64 lastSeq = 0;    // the highest number given so far: the next item's is above it
    qint64 lastListed = 0; // the mark of the last listing
    int badLines = 0;      // whole lines that are no record
    bool torn = false;     // the last piece has no line end: a write that was cut off
};

// Replays the records in order, so later ones act on earlier ones: items 1, 2 and 3 followed by a
// checked record up to 2 leave item 3 open.
Reading Read(const QByteArray& text) {
    Reading r;
    const QList<QByteArray> lines = text.split('\n');
    // Text that ends in a line break splits into a last piece that is empty. Anything in that
    // piece is torn; the loop stops before it, so it isn't counted as a bad line.
    r.torn = !lines.constLast().isEmpty();
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].trimmed().isEmpty())
            continue;
        // Broken JSON gives an empty object, which matches none of the branches and ends as a bad
        // line.
        const QJsonObject o = QJsonDocument::fromJson(lines[i]).object();
        if (o.value(kChecked).isString()) {
            // Up to a number; a record of an earlier version, everything before it.
            const qint64 upTo = o.contains(kUpTo) ? o.value(kUpTo).toString().toLongLong() : r.lastSeq;
            r.unchecked.removeIf([upTo](const CheckItem& item) { return item.seq <= upTo; });
            // After an acknowledgement the items may be gone from the file, so the numbering goes
            // on from here: up to 7 makes the next item 8.
            r.lastSeq = std::max(r.lastSeq, upTo);
            r.lastChecked = {o.value(kBy).toString(),
                             QDateTime::fromString(o.value(kChecked).toString(), Qt::ISODate)};
        } else if (o.value(kListed).isString()) {
            r.lastListed = o.value(kListed).toString().toLongLong();
        } else if (o.value(kRows).isArray() && o.value(kWhy).isString()) {
            CheckItem item;
            for (const QJsonValue& v : o.value(kRows).toArray())
                item.sysNos << v.toString().toLongLong();
            item.cells = o.value(kCells).toString();
            item.at = QDateTime::fromString(o.value(kAt).toString(), Qt::ISODate);
            item.centre = o.value(kCentre).toString();
            item.why = o.value(kWhy).toString();
            // Written by an earlier version without a number: numbered as it stands.
            item.seq = o.contains(kSeq) ? o.value(kSeq).toString().toLongLong() : r.lastSeq + 1;
            r.lastSeq = std::max(r.lastSeq, item.seq);
            r.unchecked << item;
        } else {
            ++r.badLines;
        }
    }
    return r;
}

// The whole file, read through the locked descriptor; false with errno's reason.
bool ReadAll(int fd, QByteArray* text) {
    char buffer[16 * 1024];
    ssize_t n = 0;
    off_t at = 0;
    while ((n = ::pread(fd, buffer, sizeof buffer, at)) > 0) {
        text->append(buffer, n);
        at += n;
    }
    return n == 0;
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
    // O_APPEND puts each write at the current end, which the steps rely on after they have cut the
    // file with ftruncate().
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

// Items not written yet have number 0 and don't raise the mark: numbers 4, 6 and 0 give 6.
qint64 CheckList::MarkOf(const QList<CheckItem>& items) {
    qint64 mark = 0;
    for (const CheckItem& item : items)
        mark = std::max(mark, item.seq);
    return mark;
}

QString CheckList::add(const CheckItem& item) {
    // Rows booked again after a booking that failed are listed once.
    refresh();
    const QList<CheckItem> listed = unchecked();
    // Inbox answers have no rows and would all compare equal, so they are exempt from the check
    // for duplicates.
    if (!item.inbox() && std::any_of(listed.begin(), listed.end(),
                                     [&item](const CheckItem& i) { return i.sysNos == item.sysNos; }))
        return {};
    // Queued before the write: if that fails, the item still shows in unchecked() and refresh()
    // tries it again.
    m_unwritten << item;
    const QString error = locked([this](int fd) { return appendUnwritten(fd); });
    refresh();
    return error;
}

QString CheckList::appendUnwritten(int fd) {
    QByteArray text;
    if (!ReadAll(fd, &text))
        return Reason(m_path, errno);
    const Reading r = Read(text);
    qint64 end = text.size();
    // For "abc", a line break and "de", 6 bytes, the break is at 3: end becomes 4 and 2 bytes go.
    // Without a break, lastIndexOf() gives -1 and end is 0.
    if (r.torn) {
        // What a failed write left of a line (a full disk) is cut off, or the next item would be
        // written on the end of it and neither could be read.
        end = text.lastIndexOf('\n') + 1;
        if (::ftruncate(fd, end) != 0)
            return Reason(m_path, errno);
        m_said << QStringLiteral("待核对清单%1的最后一行没有写完（磁盘曾满？），已截去其%2字节")
                      .arg(m_path)
                      .arg(text.size() - end);
    }
    QByteArray lines;
    qint64 seq = r.lastSeq;
    // The numbers go on a copy: after a failed write the kept items still have 0 and are numbered
    // anew from what the file holds by then.
    QList<CheckItem> numbered = m_unwritten;
    for (CheckItem& item : numbered) {
        item.seq = ++seq;
        lines += ItemLine(item);
    }
    if (const int e = WriteAll(fd, lines)) {
        // Kept, and written with the next item; what this write left is cut off then.
        if (::ftruncate(fd, end) == 0)
            (void)::fdatasync(fd);
        return Reason(m_path, e);
    }
    if (::fdatasync(fd) != 0)
        return Reason(m_path, errno);
    m_unwritten.clear();
    return {};
}

// Works from what the file holds under the lock, not from this object's last reading. With items
// 3, 4 and 5 and a mark of 4, it writes a checked record up to 4, then item 5. Listed records
// aren't carried over, so lastListed() is 0 once the new file is read.
CheckList::Acknowledged CheckList::acknowledge(const CheckedBy& checked, qint64 mark, QString* error) {
    Acknowledged done;
    *error = locked([this, &checked, mark, &done](int fd) {
        QByteArray text;
        if (!ReadAll(fd, &text))
            return Reason(m_path, errno);
        const Reading r = Read(text);
        QList<CheckItem> checkedItems;
        QList<CheckItem> left;
        for (const CheckItem& item : r.unchecked)
            (item.seq <= mark ? checkedItems : left) << item;
        // Filled in before anything is written, so the counts can be set although the write then
        // fails: look at error first.
        done = {RowsIn(checkedItems), InboxAnswersIn(checkedItems), RowsIn(left), InboxAnswersIn(left)};
        // What was checked needs no keeping: the file holds who checked last, up to which item
        // (which keeps the numbering going), and the items after it.
        QByteArray lines = CheckedLine(checked, std::max(mark, MarkOf(checkedItems)));
        for (const CheckItem& item : left)
            lines += ItemLine(item);
        if (::ftruncate(fd, 0) != 0)
            return Reason(m_path, errno);
        if (const int e = WriteAll(fd, lines))
            return Reason(m_path, e);
        return ::fdatasync(fd) == 0 ? QString() : Reason(m_path, errno);
    });
    refresh();
    return done;
}

QString CheckList::listed(qint64 mark, const CheckedBy& by) {
    const QString error = locked([this, mark, &by](int fd) {
        const QByteArray line =
            Line({{kListed, QString::number(mark)}, {kBy, by.by}, {kAt, Stamp(by.at)}});
        if (const int e = WriteAll(fd, line))
            return Reason(m_path, e);
        return ::fdatasync(fd) == 0 ? QString() : Reason(m_path, errno);
    });
    refresh();
    return error;
}

bool CheckList::refresh() {
    if (!m_unwritten.isEmpty())
        (void)locked([this](int fd) { return appendUnwritten(fd); });
    struct stat st {};
    const QByteArray name = QFile::encodeName(m_path);
    if (::stat(name.constData(), &st) != 0) {
        // Taken before the members are cleared, so that a list that disappears counts as a change
        // once and further calls return false.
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
    // The inode catches a file replaced by another of equal size and time. The first call gets
    // past this, as m_size starts at -1.
    if (st.st_size == m_size && modified == m_modified && quint64(st.st_ino) == m_inode)
        return false;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_lastError = file.errorString();
        return false;
    }
    Reading r = Read(file.readAll());
    // Said again only when the count grows: 2 bad lines at two readings are reported once, a third
    // reports 3.
    if (r.badLines > m_badLinesSaid)
        m_said << QStringLiteral("待核对清单%1中有%2行无法读取，其中的记录没有列出：请查看该文件")
                      .arg(m_path)
                      .arg(r.badLines);
    m_badLinesSaid = r.badLines;
    m_lastListed = r.lastListed;
    // These values are from before the read: if another program writes in between, they no longer
    // match and the next call reads again.
    m_size = st.st_size;
    m_modified = modified;
    m_inode = quint64(st.st_ino);
    m_lastError.clear();
    // A listed record alone updates m_lastListed without counting as a change.
    const bool changed = r.unchecked != m_unchecked || r.lastChecked != m_lastChecked;
    m_unchecked = std::move(r.unchecked);
    m_lastChecked = r.lastChecked;
    return changed;
}

void NoteToCheck(CheckList& list, LogSink& log, const CheckItem& item) {
    const QString error = list.add(item);
    for (const QString& said : list.takeSaid())
        log.logLine(said);
    if (!error.isEmpty())
        log.logProblem(error + QStringLiteral("：已在本程序中列出，稍后再写入"), LogSink::Severity::Warning);
}

// An inbox answer adds nothing; a row named by two items counts twice.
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
