/*
 * Writes one inbox answer to disk as it arrives and reads back what an earlier run left there. The
 * calls build on each other: begin writes the first line and notes where its mark stands, issued
 * overwrites that mark, head appends the second line, take appends the body, end overwrites the
 * second line, and complete syncs and renames. They share one descriptor, the offsets of the
 * header lines and the first write error, which once set sends the rest of the body to memory.
 * left parses the file afresh and needs none of that state.
 */
#include "inbound/InboxAnswerFile.h"

#include "core/Error.h"
#include "core/FileWrites.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace smsc::inbound {

namespace {

// These keys are the format on disk. If the store key changed, a file left by an earlier run would
// read as having no store, and keepLeftAnswer would remove it.
const QString kStore = QStringLiteral("store");
const QString kEnterprise = QStringLiteral("enterprise");
const QString kAt = QStringLiteral("at");
const QString kLength = QStringLiteral("length");
const QString kEnd = QStringLiteral("end");
const QString kIssued = QStringLiteral("issued");
// The first line's mark that the request has not left yet, and what issuing writes over its digit.
const QByteArray kNotIssued = "\"issued\":0";

QString Why(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

[[noreturn]] void Raise(const QString& path, int error) {
    throw Error(QStringLiteral("无法写入收件箱回复文件%1：%2").arg(path, Why(error)));
}

QByteArray Line(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

// The second line: both forms have the same length, so that the one is written over the other.
QByteArray SecondLine(qint64 announced, bool end) {
    const QByteArray line = Line({{kLength, double(announced)}, {kEnd, end}});
    // "true" is one byte shorter than "false", so a space before the newline makes up the length;
    // JSON ignores it.
    return end ? line.chopped(1) + " \n" : line;
}

} // namespace

InboxAnswerFile::InboxAnswerFile(const QString& journalPath) {
    const QFileInfo journal(journalPath);
    m_path = journal.dir().filePath(journal.completeBaseName() + QStringLiteral(".inbox-answer"));
}

InboxAnswerFile::~InboxAnswerFile() {
    closeFile();
}

void InboxAnswerFile::closeFile() {
    if (m_fd >= 0)
        ::close(m_fd);
    // Reset so that a second call, as from the destructor after complete, does not close a number
    // the system has since given to another file.
    m_fd = -1;
}

std::optional<InboxAnswerFile::Left> InboxAnswerFile::left() const {
    for (const QString& path : {m_path, partPath()}) {
        QFile file(path);
        if (!file.exists())
            continue;
        if (!file.open(QIODevice::ReadOnly))
            throw Error(QStringLiteral("无法读取收件箱回复文件%1：%2").arg(path, file.errorString()));
        const QByteArray bytes = file.readAll();
        Left left;
        left.whole = path == m_path;
        const qsizetype firstEnd = bytes.indexOf('\n');
        // A first line torn by a crash: the request never went out (it is written before).
        const QJsonObject first = QJsonDocument::fromJson(bytes.left(firstEnd)).object();
        if (firstEnd < 0 || first.isEmpty()) {
            // The store stays empty here, which keepLeftAnswer takes as nothing to keep.
            left.whole = false;
            return left;
        }
        left.store = first.value(kStore).toString();
        left.enterprise = first.value(kEnterprise).toBool();
        left.at = first.value(kAt).toString();
        left.issued = !first.contains(kIssued) || first.value(kIssued).toInt() == 1;
        const qsizetype secondEnd = bytes.indexOf('\n', firstEnd + 1);
        if (secondEnd < 0)
            return left; // no answer had begun
        left.begun = true;
        const QJsonObject second =
            QJsonDocument::fromJson(bytes.mid(firstEnd + 1, secondEnd - firstEnd - 1)).object();
        left.announced = qint64(second.value(kLength).toDouble(-1));
        left.body = bytes.mid(secondEnd + 1);
        // With 500 bytes announced and 500 in the body, the answer counts as arrived even if the
        // end mark was never written.
        left.allArrived = left.whole || second.value(kEnd).toBool() ||
                          (left.announced >= 0 && left.body.size() == left.announced);
        return left;
    }
    return std::nullopt;
}

void InboxAnswerFile::begin(const QString& store, bool enterprise, const QString& at) {
    closeFile();
    m_bodyBytes = 0;
    m_secondAt = -1;
    m_announced = -1;
    m_writeError.clear();
    m_held.clear();
    const QByteArray path = QFile::encodeName(partPath());
    m_fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (m_fd < 0)
        Raise(partPath(), errno);
    const QByteArray first = Line({{kStore, store}, {kEnterprise, enterprise}, {kAt, at}, {kIssued, 0}});
    if (WriteAll(m_fd, first) != 0 || ::fdatasync(m_fd) != 0 || !FlushFolder(partPath())) {
        // Taken before the clean-up, whose own calls may overwrite errno.
        const int error = errno;
        closeFile();
        QFile::remove(partPath());
        Raise(partPath(), error);
    }
    m_headerBytes = first.size();
    // The offset of the digit itself: the mark is 10 bytes long, so the digit stands 9 bytes after
    // its start.
    m_issuedAt = first.indexOf(kNotIssued) + kNotIssued.size() - 1;
}

bool InboxAnswerFile::issued() {
    // pwrite leaves the descriptor's position alone, so head still appends after the first line.
    return m_fd >= 0 && m_issuedAt > 0 && ::pwrite(m_fd, "1", 1, m_issuedAt) == 1;
}

void InboxAnswerFile::head(qint64 announced) {
    const QByteArray second = SecondLine(announced, false);
    if (m_fd < 0 || WriteAll(m_fd, second) != 0) {
        // With the error set here, take holds the whole body in memory from its first piece.
        m_writeError = Why(errno);
        return;
    }
    m_secondAt = m_headerBytes;
    m_announced = announced;
    m_headerBytes += second.size();
}

void InboxAnswerFile::end() {
    if (m_fd < 0 || m_secondAt < 0 || !m_writeError.isEmpty())
        return;
    const QByteArray second = SecondLine(m_announced, true);
    if (::pwrite(m_fd, second.constData(), size_t(second.size()), m_secondAt) != second.size())
        m_writeError = Why(errno);
}

void InboxAnswerFile::take(const char* data, qsizetype size) {
    m_bodyBytes += size;
    if (m_writeError.isEmpty() && m_fd >= 0 && WriteAll(m_fd, data, size) == 0)
        return;
    if (m_writeError.isEmpty()) {
        // What made it into the file is read back; the rest of the answer is held here.
        m_writeError = Why(errno);
        QFile file(partPath());
        if (file.open(QIODevice::ReadOnly) && file.seek(m_headerBytes))
            m_held = file.read(m_bodyBytes - size);
        // A failed write may have left part of this piece on disk. With 3000 bytes written before
        // and a piece of 1000 failing after 400, only the 3000 are taken back, and the piece is
        // then appended in full.
        m_held.truncate(m_bodyBytes - size);
    }
    m_held.append(data, size);
}

bool InboxAnswerFile::complete(QString* why) {
    if (!m_writeError.isEmpty()) {
        *why = m_writeError;
        return false;
    }
    // The data is synced before the rename, so the whole file's name never stands for bytes that
    // may not be on disk.
    if (m_fd < 0 || ::fdatasync(m_fd) != 0 ||
        ::rename(QFile::encodeName(partPath()).constData(), QFile::encodeName(m_path).constData()) != 0 ||
        !FlushFolder(m_path)) {
        *why = Why(errno);
        return false;
    }
    closeFile();
    return true;
}

QByteArray InboxAnswerFile::body() const {
    if (!m_writeError.isEmpty())
        return m_held;
    // Both names are tried, since complete can fail after its rename as well as before it.
    for (const QString& path : {m_path, partPath()}) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly) && file.seek(m_headerBytes))
            return file.read(m_bodyBytes);
    }
    return {};
}

void InboxAnswerFile::remove() {
    closeFile();
    QFile::remove(m_path);
    QFile::remove(partPath());
}

QString InboxAnswerFile::keepUnreadable() {
    closeFile();
    const QFileInfo answer(m_path);
    const QString kept =
        answer.dir().filePath(answer.completeBaseName() + QStringLiteral(".inbox-unreadable"));
    // QFile::rename does not replace an existing file, so the previous one has to go first.
    QFile::remove(kept);
    if (!QFile::rename(m_path, kept))
        QFile::rename(partPath(), kept);
    return kept;
}

} // namespace smsc::inbound
