/*
 * Remembers gateway acceptances in an append-only file until they are booked in the store. Each
 * line is a JSON object: an "add" line carries an entry, a "done" line its number, and the entries
 * without a "done" are the pending ones. pending() and add() first load the file once and then
 * work on the copy in memory; add() only hands its line to the system, so sync() must follow
 * before an entry can be relied on after a crash. The file shrinks in two ways: done() empties it
 * when nothing is pending, and rewrite() replaces it after damage.
 */
#include "dispatch/BookingJournal.h"

#include "core/Error.h"
#include "core/LogSink.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace smsc::dispatch {

namespace {

// These keys are the file format: with one renamed, lines already on disk would count as bad and
// be dropped on the next load.
const QString kAdd = QStringLiteral("add");
const QString kDone = QStringLiteral("done");
const QString kStore = QStringLiteral("store");
const QString kPacked = QStringLiteral("packed");
const QString kSysNo = QStringLiteral("sysNo");
const QString kMessageId = QStringLiteral("messageId");
const QString kContent = QStringLiteral("content");
const QString kSignature = QStringLiteral("signature");

// A sequence number: a whole, positive number.
bool ReadSeq(const QJsonValue& value, qint64* seq) {
    // Anything but a number yields -1 and fails the range check below.
    const double d = value.toDouble(-1);
    // Up to 2^53 a double holds every whole number exactly. The range is tested before the cast,
    // which would be undefined for a huge value; the cast then exposes fractions, as 2.5 becomes
    // 2.
    if (d < 1 || d > 9007199254740992.0 || d != static_cast<double>(static_cast<qint64>(d)))
        return false;
    *seq = static_cast<qint64>(d);
    return true;
}

// On false the entry may be partly filled, so the caller must discard it.
bool ReadEntry(const QJsonObject& o, JournalEntry* entry) {
    if (!ReadSeq(o.value(kAdd), &entry->seq) || !o.value(kStore).isString() || !o.value(kPacked).isBool() ||
        !o.value(kSysNo).isArray() || !o.value(kMessageId).isString() || !o.value(kContent).isString() ||
        !o.value(kSignature).isString())
        return false;
    entry->store = o.value(kStore).toString();
    entry->packed = o.value(kPacked).toBool();
    entry->messageId = o.value(kMessageId).toString();
    entry->content = o.value(kContent).toString();
    entry->signature = o.value(kSignature).toString();
    // SysNo values are written as text: a JSON number would lose the digits of a large one.
    for (const QJsonValue& v : o.value(kSysNo).toArray()) {
        bool ok = false;
        const qint64 sysNo = v.toString().toLongLong(&ok);
        // Converting back must give the same text, so "007" or "+7" is refused although both parse
        // as 7.
        if (!v.isString() || !ok || QString::number(sysNo) != v.toString())
            return false;
        entry->sysNos << sysNo;
    }
    // An entry that is not packed stands for exactly one row; a packed one needs at least one.
    return !entry->sysNos.isEmpty() && (entry->packed || entry->sysNos.size() == 1);
}

// Takes the error number as an argument because a close() in between may overwrite errno.
[[noreturn]] void RaiseFileError(const QString& path, int error) {
    throw Error(
        QStringLiteral("无法写入发送结果日志%1：%2").arg(path, QString::fromLocal8Bit(std::strerror(error))));
}

// Writes every byte; the error number, or 0.
int WriteAll(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes is treated as an I/O error; retrying it could loop forever.
        if (n <= 0)
            return n < 0 ? errno : EIO;
        done += n;
    }
    return 0;
}

// A new name in a folder lasts a crash only once the folder itself was flushed.
void FlushFolder(const QString& path) {
    // Done as well as possible: a folder that cannot be opened or flushed raises no error.
    const int fd = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

// Replays the lines in order: add 1, add 2, done 1 leaves entry 2 pending and lastSeq at 2. Bad
// lines are counted and skipped, not raised.
JournalReading ReadJournal(const QByteArray& text) {
    JournalReading reading;
    // A complete file ends in a line break, so its last piece is empty and is skipped; a torn last
    // line is a piece with text.
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        if (line.isEmpty())
            continue;
        // The last piece has no line end: its write was cut off.
        const QJsonObject o = i + 1 < lines.size() ? QJsonDocument::fromJson(line).object() : QJsonObject();
        qint64 seq = 0;
        JournalEntry entry;
        // The exact number of keys is required, so an object with a key too many is a bad line. A
        // "done" for an unknown number changes nothing.
        if (o.size() == 1 && ReadSeq(o.value(kDone), &seq)) {
            reading.pending.removeIf([seq](const JournalEntry& e) { return e.seq == seq; });
        } else if (o.size() == 7 && ReadEntry(o, &entry)) {
            seq = entry.seq;
            // A repeated number replaces the earlier entry, so numbers stay unique among the
            // pending ones.
            reading.pending.removeIf([seq](const JournalEntry& e) { return e.seq == seq; });
            reading.pending << entry;
        } else {
            ++reading.badLines;
            continue;
        }
        // Finished entries raise it too: after a lone "done" of 7 the next entry gets 8.
        reading.lastSeq = std::max(reading.lastSeq, seq);
    }
    return reading;
}

// Must write the seven keys ReadEntry() checks. JSON escapes line breaks inside the texts, so an
// entry stays on one line whatever its content.
QByteArray JournalAddLine(const JournalEntry& entry) {
    QJsonArray sysNos;
    for (qint64 sysNo : entry.sysNos)
        sysNos << QString::number(sysNo);
    const QJsonObject o{{kAdd, entry.seq},
                        {kStore, entry.store},
                        {kPacked, entry.packed},
                        {kSysNo, sysNos},
                        {kMessageId, entry.messageId},
                        {kContent, entry.content},
                        {kSignature, entry.signature}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

QByteArray JournalDoneLine(qint64 seq) {
    return QJsonDocument(QJsonObject{{kDone, seq}}).toJson(QJsonDocument::Compact) + '\n';
}

// For /etc/centre.ini the journal is /etc/centre.journal; with STATE_DIRECTORY set to
// /var/lib/a:/var/lib/b it is /var/lib/a/centre.journal.
QString BookingJournal::PathFor(const QString& settingsPath) {
    const QFileInfo settings(settingsPath);
    const QString name = settings.completeBaseName() + QStringLiteral(".journal");
    // systemd's StateDirectory= sets this; with several folders the first one is ours.
    const QString state = qEnvironmentVariable("STATE_DIRECTORY").section(QLatin1Char(':'), 0, 0);
    return QDir(state.isEmpty() ? settings.absolutePath() : state).filePath(name);
}

// The digest identifies the store without revealing the connection string. One changed character
// gives another key, and pending() with the new key no longer finds entries saved under the old
// one.
QString BookingJournal::StoreKey(const QString& connectionString) {
    return QString::fromLatin1(
        QCryptographicHash::hash(connectionString.toUtf8(), QCryptographicHash::Sha256).toHex());
}

BookingJournal::~BookingJournal() {
    closeFile();
}

void BookingJournal::closeFile() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void BookingJournal::load(LogSink& log) {
    if (m_loaded)
        return;
    QFile file(m_path);
    // No file means an empty journal; append() creates it with the first line.
    if (!file.exists()) {
        m_loaded = true;
        return;
    }
    if (!file.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("无法读取发送结果日志%1：%2").arg(m_path, file.errorString()));
    const QByteArray text = file.readAll();
    const JournalReading reading = ReadJournal(text);
    m_pending = reading.pending;
    m_lastSeq = reading.lastSeq;
    m_bytes = text.size();
    if (reading.badLines > 0) {
        log.logLine(QStringLiteral("发送结果日志%1有%2行不完整，已忽略").arg(m_path).arg(reading.badLines));
        rewrite(); // later lines must not be appended to a torn one
    }
    // Set last, so that after a failed read or rewrite the next call loads the file again.
    m_loaded = true;
}

// Entries of other stores are left out of the result but stay in the journal.
QList<JournalEntry> BookingJournal::pending(const QString& store, LogSink& log) {
    load(log);
    QList<JournalEntry> entries;
    for (const JournalEntry& entry : m_pending)
        if (entry.store == store)
            entries << entry;
    return entries;
}

// Assigns the number itself, whatever the caller put in. The line is written before memory
// changes, so when append() throws, the entry is not pending and its number is not used up.
qint64 BookingJournal::add(JournalEntry entry, LogSink& log) {
    load(log);
    entry.seq = m_lastSeq + 1;
    append(JournalAddLine(entry));
    m_lastSeq = entry.seq;
    m_pending << entry;
    return entry.seq;
}

// One call covers all lines added before it; with no file open there is nothing to flush.
void BookingJournal::sync() {
    if (m_fd >= 0 && ::fdatasync(m_fd) != 0)
        RaiseFileError(m_path, errno);
}

// The entry leaves memory even if the file cannot be written, and no error reaches the caller. The
// line is not flushed here, so a crash may bring the entry back as pending.
void BookingJournal::done(qint64 seq) {
    m_pending.removeIf([seq](const JournalEntry& e) { return e.seq == seq; });
    try {
        // The file is open for appending, so after truncation the next line lands at its start.
        // Numbering goes on from m_lastSeq in memory.
        if (m_pending.isEmpty() && m_fd >= 0 && m_bytes > kCompactBytes) {
            // Nothing pending: an empty file says the same in fewer bytes.
            if (::ftruncate(m_fd, 0) != 0)
                RaiseFileError(m_path, errno);
            m_bytes = 0;
        } else {
            append(JournalDoneLine(seq));
        }
    } catch (const Error&) {
        // Left pending on disk: booking it again finds its rows no longer queued.
    }
}

void BookingJournal::append(const QByteArray& line) {
    if (m_fd < 0) {
        const QByteArray name = QFile::encodeName(m_path);
        // Asked before open(), which does not tell whether it created the file.
        const bool created = ::access(name.constData(), F_OK) != 0;
        m_fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0)
            RaiseFileError(m_path, errno);
        if (created)
            FlushFolder(m_path);
    }
    if (const int error = WriteAll(m_fd, line)) {
        closeFile(); // the next line starts on a file opened afresh
        RaiseFileError(m_path, error);
    }
    m_bytes += line.size();
}

// Writes the pending entries to a second file and renames it over the journal, so a crash leaves
// either the old or the new one whole.
void BookingJournal::rewrite() {
    QByteArray text;
    for (const JournalEntry& entry : m_pending)
        text += JournalAddLine(entry);
    const QString temporary = m_path + QStringLiteral(".new");
    const QByteArray name = QFile::encodeName(temporary);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        RaiseFileError(temporary, errno);
    int error = WriteAll(fd, text);
    // Flushed before the rename; otherwise the journal's name could stand for a file whose content
    // never reached the disk.
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    // A failed close() counts too, but does not hide an earlier error.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0)
        RaiseFileError(temporary, error);
    if (::rename(name.constData(), QFile::encodeName(m_path).constData()) != 0)
        RaiseFileError(m_path, errno);
    FlushFolder(m_path);
    closeFile(); // the name now stands for the new file
    m_bytes = text.size();
}

} // namespace smsc::dispatch
