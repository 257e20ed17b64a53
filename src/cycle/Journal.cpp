#include "cycle/Journal.h"

#include "core/Error.h"
#include "core/FileWrites.h"
#include "core/LogSink.h"
#include "store/ConnectionString.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace smsc::cycle {

namespace {

const QString kAdd = QStringLiteral("add");
const QString kDone = QStringLiteral("done");
const QString kAside = QStringLiteral("aside");
const QString kReason = QStringLiteral("reason");
const QString kStore = QStringLiteral("store");
const QString kPacked = QStringLiteral("packed");
const QString kSysNo = QStringLiteral("sysNo");
const QString kMessageId = QStringLiteral("messageId");
const QString kContent = QStringLiteral("content");
const QString kSignature = QStringLiteral("signature");
const QString kReceived = QStringLiteral("received");
const QString kIntent = QStringLiteral("intent");
const QString kBoot = QStringLiteral("boot");
const QString kAt = QStringLiteral("at");
// A staged intent's mark, and what issuing it writes over it: the same length.
const QByteArray kStagedMark = "\"intent\":0";
const QByteArray kIssuedMark = "\"intent\":1";
// A received message: an array of its fields, FromCom left out when the inbox gave none, and the
// whole record last when it held more fields.
constexpr qsizetype kReceivedFields = 5;

// A JSON string as QJsonDocument writes it: quotes, backslashes and control characters escaped,
// the rest as UTF-8. A text that is not valid UTF-16 (a lone surrogate) is left to Qt's writer.
void AppendJsonString(QByteArray& out, const QString& text) {
    if (!text.isValidUtf16()) {
        const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
        out += array.mid(1, array.size() - 2);
        return;
    }
    static const char kHex[] = "0123456789abcdef";
    const QByteArray utf8 = text.toUtf8();
    out += '"';
    if (std::none_of(utf8.cbegin(), utf8.cend(),
                     [](char c) { return uchar(c) < 0x20 || c == '"' || c == '\\'; })) {
        out += utf8; // the usual text: nothing to escape
        out += '"';
        return;
    }
    for (const char c : utf8) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (uchar(c) < 0x20) {
                out += "\\u00";
                out += kHex[uchar(c) >> 4];
                out += kHex[uchar(c) & 0xf];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

// A sequence number: a whole, positive number.
bool ReadSeq(const QJsonValue& value, qint64* seq) {
    const double d = value.toDouble(-1);
    if (d < 1 || d > 9007199254740992.0 || d != static_cast<double>(static_cast<qint64>(d)))
        return false;
    *seq = static_cast<qint64>(d);
    return true;
}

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
    // true (earlier versions) or 1: issued; 0: staged.
    const QJsonValue intent = o.value(kIntent);
    entry->intent =
        intent.toBool(false) || (intent.isDouble() && (intent.toInt() == 1 || intent.toInt() == 0));
    entry->staged = intent.isDouble() && intent.toInt() == 0;
    entry->boot = entry->staged ? o.value(kBoot).toString() : QString(); // only a staged one needs it
    if (entry->intent) {
        // Only a time that is written back the same: one beyond what the format holds is none.
        const QDateTime at = QDateTime::fromString(o.value(kAt).toString(), Qt::ISODateWithMs);
        if (at.isValid() && QDateTime::fromString(at.toString(Qt::ISODateWithMs), Qt::ISODateWithMs) == at)
            entry->at = at;
    }
    // SysNo values are written as text: a JSON number would lose the digits of a large one.
    for (const QJsonValue& v : o.value(kSysNo).toArray()) {
        bool ok = false;
        const qint64 sysNo = v.toString().toLongLong(&ok);
        if (!v.isString() || !ok || QString::number(sysNo) != v.toString())
            return false;
        entry->sysNos << sysNo;
    }
    return !entry->sysNos.isEmpty() && (entry->packed || entry->sysNos.size() == 1);
}

bool ReadReceived(const QJsonObject& o, JournalEntry* entry) {
    if (!ReadSeq(o.value(kAdd), &entry->seq) || !o.value(kStore).isString() || !o.value(kReceived).isArray())
        return false;
    entry->store = o.value(kStore).toString();
    for (const QJsonValue& v : o.value(kReceived).toArray()) {
        const QJsonArray f = v.toArray();
        if (f.size() < kReceivedFields - 1 || f.size() > kReceivedFields + 1)
            return false;
        for (const QJsonValue& field : f)
            if (!field.isString())
                return false;
        ReceivedMessage m;
        m.hasFromCom = f.size() >= kReceivedFields;
        qsizetype i = 0;
        m.cellNumber = f[i++].toString();
        m.content = f[i++].toString();
        if (m.hasFromCom)
            m.fromCom = f[i++].toString();
        m.messageId = f[i++].toString();
        m.handleTime = f[i++].toString();
        if (i < f.size())
            m.record = f[i].toString();
        entry->received << m;
    }
    return !entry->received.isEmpty();
}

// The fields an intent has beside those of every entry: the mark, and the boot (staged) and its
// time (from this version on). None in an acceptance; -1 (no entry) for a boot or time without a mark.
int IntentFields(const QJsonObject& o) {
    const int extra = int(o.value(kBoot).isString()) + int(o.value(kAt).isString());
    return o.contains(kIntent) ? 1 + extra : extra > 0 ? -1 : 0;
}

[[noreturn]] void RaiseFileError(const QString& name, const QString& path, int error) {
    throw Error(
        QStringLiteral("无法写入%1%2：%3").arg(name, path, QString::fromLocal8Bit(std::strerror(error))));
}

} // namespace

JournalReading ReadJournal(const QByteArray& text) {
    JournalReading reading;
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        if (line.isEmpty())
            continue;
        // The last piece has no line end: its write was cut off.
        const QJsonObject o = i + 1 < lines.size() ? QJsonDocument::fromJson(line).object() : QJsonObject();
        qint64 seq = 0;
        JournalEntry entry;
        if (o.size() == 1 && ReadSeq(o.value(kDone), &seq)) {
            reading.pending.removeIf([seq](const JournalEntry& e) { return e.seq == seq; });
        } else if (o.size() == 2 && ReadSeq(o.value(kAside), &seq) && o.value(kReason).isString()) {
            for (JournalEntry& e : reading.pending)
                if (e.seq == seq)
                    e.aside = o.value(kReason).toString();
        } else if ((o.size() == 7 + IntentFields(o) && ReadEntry(o, &entry)) ||
                   (o.size() == 3 && ReadReceived(o, &entry))) {
            // Written again under its number (an intent that became an acceptance): in its place.
            seq = entry.seq;
            const auto same = std::find_if(reading.pending.begin(), reading.pending.end(),
                                           [seq](const JournalEntry& e) { return e.seq == seq; });
            if (same != reading.pending.end())
                *same = entry;
            else
                reading.pending << entry;
        } else {
            ++reading.badLines;
            continue;
        }
        reading.lastSeq = std::max(reading.lastSeq, seq);
    }
    return reading;
}

QByteArray JournalAddLine(const JournalEntry& entry) {
    if (!entry.received.isEmpty()) {
        QJsonArray received;
        for (const ReceivedMessage& m : entry.received) {
            QJsonArray f{m.cellNumber, m.content};
            if (m.hasFromCom)
                f << m.fromCom;
            f << m.messageId << m.handleTime;
            if (m.hasFromCom && !m.record.isEmpty())
                f << m.record;
            received << f;
        }
        const QJsonObject o{{kAdd, entry.seq}, {kStore, entry.store}, {kReceived, received}};
        return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
    }
    // Written as QJsonDocument writes it (its keys in order, compact), by hand: a line for every
    // request and every answer, where building the document took most of the cost of a booking.
    QByteArray line;
    line.reserve(160 + 3 * (entry.content.size() + entry.signature.size() + entry.store.size()) +
                 12 * entry.sysNos.size());
    line += "{\"add\":" + QByteArray::number(entry.seq);
    if (entry.intent && entry.at.isValid()) {
        line += ",\"at\":";
        AppendJsonString(line, entry.at.toString(Qt::ISODateWithMs));
    }
    if (entry.intent && entry.staged) {
        line += ",\"boot\":";
        AppendJsonString(line, entry.boot);
    }
    line += ",\"content\":";
    AppendJsonString(line, entry.content);
    if (entry.intent)
        line += entry.staged ? ',' + kStagedMark : QByteArray(",\"intent\":true");
    line += ",\"messageId\":";
    AppendJsonString(line, entry.messageId);
    line += entry.packed ? ",\"packed\":true" : ",\"packed\":false";
    line += ",\"signature\":";
    AppendJsonString(line, entry.signature);
    line += ",\"store\":";
    AppendJsonString(line, entry.store);
    line += ",\"sysNo\":[";
    for (qsizetype i = 0; i < entry.sysNos.size(); ++i)
        line += (i > 0 ? ",\"" : "\"") + QByteArray::number(entry.sysNos[i]) + '"';
    line += "]}\n";
    return line;
}

QByteArray JournalAsideLine(qint64 seq, const QString& reason) {
    return QJsonDocument(QJsonObject{{kAside, seq}, {kReason, reason}}).toJson(QJsonDocument::Compact) + '\n';
}

QByteArray JournalDoneLine(qint64 seq) {
    // What QJsonDocument writes for {"done":seq}, without building one for every booking.
    return QByteArray("{\"done\":") + QByteArray::number(seq) + "}\n";
}

QString Journal::PathFor(const QString& settingsPath, const QString& suffix) {
    const QFileInfo settings(settingsPath);
    const QString name = settings.completeBaseName() + suffix;
    // systemd's StateDirectory= sets this; with several folders the first one is ours.
    const QString state = qEnvironmentVariable("STATE_DIRECTORY").section(QLatin1Char(':'), 0, 0);
    return QDir(state.isEmpty() ? settings.absolutePath() : state).filePath(name);
}

namespace {
QString Hashed(const QString& text) {
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}
} // namespace

QString Journal::StoreKey(const QString& connectionString) {
    try {
        return Hashed(store::StoreIdentity(connectionString));
    } catch (const std::exception&) {
        return Hashed(connectionString); // no store can be reached with it: nothing to book either
    }
}

QStringList Journal::StoreKeys(const QString& connectionString, const QString& identity) {
    QStringList keys{StoreKey(connectionString), Hashed(connectionString)};
    if (!identity.isEmpty())
        keys.prepend(Hashed(QStringLiteral("identity:") + identity));
    return keys;
}

QString Journal::EntryStore(const QStringList& storeKeys) {
    // All but the last, the key of the whole string that only earlier versions wrote.
    return storeKeys.mid(0, std::max<qsizetype>(1, storeKeys.size() - 1)).join(QLatin1Char(' '));
}

namespace {
bool BelongsTo(const JournalEntry& entry, const QStringList& storeKeys) {
    return Journal::IsOfStore(entry.store, storeKeys);
}
} // namespace

Journal::~Journal() {
    closeFile();
}

void Journal::closeFile() {
    if (m_atFd >= 0)
        ::close(m_atFd);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = m_atFd = -1;
}

// Opens the file for appending and takes its lock without waiting; the error number of an open
// that failed, else 0. A folder this process cannot write to leaves the file unopened (the first
// entry then reports why); another process holding the lock raises, since two writers would book
// and compact each other's entries.
int Journal::lock() {
    const QByteArray name = QFile::encodeName(m_path);
    for (int attempt = 0; attempt < 3 && m_fd < 0; ++attempt) {
        const bool created = ::access(name.constData(), F_OK) != 0;
        const int fd = ::open(name.constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return errno;
        if (created)
            FlushFolder(m_path);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK)
                throw Error(QStringLiteral("%1%2正由另一个短信中心使用").arg(m_name, m_path));
            RaiseFileError(m_name, m_path, error);
        }
        // Locked: unless the holder had just replaced the file, in which case the new one is taken.
        struct stat opened {
        }, named{};
        if (::fstat(fd, &opened) == 0 && ::stat(name.constData(), &named) == 0 &&
            opened.st_ino == named.st_ino && opened.st_dev == named.st_dev)
            m_fd = fd;
        else
            ::close(fd);
    }
    return m_fd < 0 ? EAGAIN : 0;
}

void Journal::load(LogSink& log) {
    if (m_loaded)
        return;
    lock();
    QFile file(m_path);
    if (!file.exists()) {
        m_loaded = true;
        return;
    }
    if (!file.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("无法读取%1%2：%3").arg(m_name, m_path, file.errorString()));
    const QByteArray text = file.readAll();
    const JournalReading reading = ReadJournal(text);
    m_pending = reading.pending;
    m_lastSeq = reading.lastSeq;
    // Staged intents: never written to the gateway in this boot; of unknown fate from another.
    const QString boot = CurrentBoot();
    const qsizetype before = m_pending.size();
    m_pending.removeIf(
        [&boot](const JournalEntry& e) { return e.staged && !boot.isEmpty() && e.boot == boot; });
    const bool dropped = m_pending.size() != before;
    for (JournalEntry& entry : m_pending)
        entry.staged = false;
    m_bytes = text.size();
    m_liveBytes = 0;
    m_entryBytes.clear();
    m_places.clear();
    for (const JournalEntry& entry : std::as_const(m_pending))
        m_liveBytes += (m_entryBytes[entry.seq] = JournalAddLine(entry).size());
    if (reading.badLines > 0)
        log.logProblem(QStringLiteral("%1%2有%3行不完整，已忽略").arg(m_name, m_path).arg(reading.badLines),
                       LogSink::Severity::Warning);
    // Later lines must not be appended to a torn one; dropped intents must not be read again in
    // another boot.
    if (reading.badLines > 0 || dropped)
        rewrite();
    m_loaded = true;
}

QList<JournalEntry> Journal::pending(const QStringList& storeKeys, LogSink& log) {
    load(log);
    QList<JournalEntry> entries;
    for (const JournalEntry& entry : m_pending)
        if (BelongsTo(entry, storeKeys))
            entries << entry;
    return entries;
}

bool Journal::IsOfStore(const QString& entryStore, const QStringList& storeKeys) {
    if (storeKeys.contains(entryStore))
        return true;
    for (const QString& key : entryStore.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        if (storeKeys.contains(key))
            return true;
    return false;
}

QList<JournalEntry> Journal::issuedIntents(LogSink& log) {
    load(log);
    QList<JournalEntry> entries;
    for (const JournalEntry& entry : m_pending)
        if (entry.intent && !entry.staged && entry.aside.isEmpty())
            entries << entry;
    return entries;
}

QList<JournalEntry> Journal::foreignEntries(const QStringList& storeKeys) const {
    QList<JournalEntry> entries;
    for (const JournalEntry& entry : m_pending)
        if (!BelongsTo(entry, storeKeys))
            entries << entry;
    return entries;
}

bool Journal::writable(LogSink& log, QString* why) {
    try {
        load(log);
        if (m_fd < 0) {
            if (const int error = lock())
                RaiseFileError(m_name, m_path, error);
        }
        return true;
    } catch (const std::exception& e) {
        *why = QString::fromUtf8(e.what());
        return false;
    }
}

qint64 Journal::add(JournalEntry entry, LogSink& log) {
    QList<JournalEntry> entries{std::move(entry)};
    add(entries, log);
    return entries.constFirst().seq;
}

void Journal::add(QList<JournalEntry>& entries, LogSink& log) {
    load(log);
    if (std::exchange(m_cutSaid, false))
        log.logProblem(QStringLiteral("%1%2的最后一行没有写完（磁盘已满？），已截去，之后的记录照常写入")
                           .arg(m_name, m_path),
                       LogSink::Severity::Warning);
    QList<Line> lines;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        entries[i].seq = m_lastSeq + 1 + i;
        lines << Line{entries[i].seq, JournalAddLine(entries[i])};
    }
    append(lines);
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const JournalEntry& entry = entries[i];
        const QByteArray& line = lines[i].text;
        if (entry.staged) // the mark's last character, which issuing overwrites
            m_stagedMark[entry.seq] =
                m_places[entry.seq].constLast().offset + line.indexOf(kStagedMark) + kStagedMark.size() - 1;
        m_liveBytes += (m_entryBytes[entry.seq] = line.size());
        m_pending << entry;
    }
    m_lastSeq += entries.size();
}

QString Journal::CurrentBoot() {
    static const QString boot = [] {
        QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll().trimmed()) : QString();
    }();
    return boot;
}

void Journal::issue(qint64 seq) {
    const auto mark = m_stagedMark.constFind(seq);
    if (mark == m_stagedMark.constEnd())
        throw Error(QStringLiteral("无法写入%1%2：没有第%3条待发记录").arg(m_name, m_path).arg(seq));
    if (const int error = writeAt(*mark, kIssuedMark.right(1)))
        RaiseFileError(m_name, m_path, error);
    m_stagedMark.erase(mark);
    for (JournalEntry& entry : m_pending)
        if (entry.seq == seq)
            entry.staged = false;
}

int Journal::writeAt(qint64 offset, const QByteArray& bytes) {
    // Not the appending descriptor: with O_APPEND a positioned write goes to the end all the same.
    // A second one on the same file (not its name, which a rewrite gives another), kept open.
    if (m_atFd < 0 && m_fd >= 0)
        m_atFd =
            ::open(QStringLiteral("/proc/self/fd/%1").arg(m_fd).toLatin1().constData(), O_WRONLY | O_CLOEXEC);
    if (m_atFd < 0)
        return m_fd < 0 ? EBADF : errno;
    const ssize_t n = ::pwrite(m_atFd, bytes.constData(), size_t(bytes.size()), offset);
    return n == bytes.size() ? 0 : n < 0 ? errno : EIO;
}

void Journal::replace(const JournalEntry& entry) {
    const QByteArray line = JournalAddLine(entry);
    append(line, entry.seq);
    m_liveBytes += line.size() - m_entryBytes.value(entry.seq);
    m_entryBytes[entry.seq] = line.size();
    for (JournalEntry& pending : m_pending)
        if (pending.seq == entry.seq)
            pending = entry;
}

void Journal::sync() {
    if (m_fd >= 0 && ::fdatasync(m_fd) != 0)
        RaiseFileError(m_name, m_path, errno);
}

void Journal::putAside(qint64 seq, const QString& reason) {
    for (JournalEntry& entry : m_pending)
        if (entry.seq == seq)
            entry.aside = reason;
    append(JournalAsideLine(seq, reason));
    sync();
}

void Journal::done(const QList<qint64>& seqs, bool compact) {
    if (seqs.isEmpty())
        return;
    const QSet<qint64> gone(seqs.cbegin(), seqs.cend());
    m_pending.removeIf([&gone](const JournalEntry& e) { return gone.contains(e.seq); });
    QList<QList<LinePlace>> places;
    QByteArray lines;
    for (qint64 seq : seqs) {
        m_liveBytes -= m_entryBytes.take(seq);
        m_stagedMark.remove(seq);
        places << m_places.take(seq);
        lines += JournalDoneLine(seq);
    }
    try {
        const qint64 doneBytes = m_bytes - m_liveBytes;
        if (compact && m_fd >= 0 && doneBytes > kCompactBytes && doneBytes > 4 * m_liveBytes) {
            if (m_pending.isEmpty()) {
                // Nothing pending: an empty file says the same in fewer bytes.
                if (::ftruncate(m_fd, 0) != 0)
                    RaiseFileError(m_name, m_path, errno);
                m_bytes = m_liveBytes = 0;
                m_owed.clear();
            } else {
                rewrite(); // entries left waiting (another store's) do not keep the file growing
            }
        } else {
            append(lines);
        }
    } catch (const Error&) {
        // The file cannot grow (a full disk, a size limit). An intent left on disk would be read at
        // the next start as a request that may have been sent, and its rows never sent again: its
        // lines are overwritten in place, which needs no new space; failing that, its done record
        // goes with the next line written.
        for (qsizetype i = 0; i < seqs.size(); ++i)
            if (!strike(seqs[i], places[i]))
                m_owed << seqs[i];
    }
}

bool Journal::strike(qint64 seq, const QList<LinePlace>& places) {
    if (places.isEmpty())
        return false;
    for (const LinePlace& place : places) {
        // {"done":seq} and blanks up to the line's end: the same length, and read as a done record.
        QByteArray line = JournalDoneLine(seq);
        line.chop(1);
        if (line.size() + 1 > place.length)
            return false;
        line += QByteArray(place.length - 1 - line.size(), ' ') + '\n';
        if (writeAt(place.offset, line) != 0)
            return false;
    }
    return true;
}

void Journal::append(const QList<Line>& lines) {
    if (m_fd < 0) {
        if (const int error = lock())
            RaiseFileError(m_name, m_path, error);
    }
    if (m_torn) {
        // A write that stopped part-way (a full disk) left half a line: cut back to the last whole
        // one, or the next entry would be glued to it and be unreadable after a restart.
        if (::ftruncate(m_fd, m_bytes) != 0)
            RaiseFileError(m_name, m_path, errno);
        m_torn = false;
        m_cutSaid = true;
    }
    // Done records that could not be written before go first.
    QByteArray text;
    for (qint64 done : std::as_const(m_owed))
        text += JournalDoneLine(done);
    const qint64 owed = text.size();
    for (const Line& line : lines)
        text += line.text;
    // The descriptor, and with it the lock, is kept: the next write cuts back on it.
    if (const int error = WriteAll(m_fd, text)) {
        m_torn = true;
        RaiseFileError(m_name, m_path, error);
    }
    m_owed.clear();
    m_bytes += owed;
    for (const Line& line : lines) {
        if (line.seq > 0)
            m_places[line.seq] << LinePlace{m_bytes, line.text.size()};
        m_bytes += line.text.size();
    }
}

void Journal::rewrite() {
    QByteArray text;
    QHash<qint64, qint64> entryBytes;
    QHash<qint64, QList<LinePlace>> places;
    QHash<qint64, qint64> stagedMark;
    for (const JournalEntry& entry : m_pending) {
        QByteArray lines = JournalAddLine(entry);
        places[entry.seq] << LinePlace{text.size(), lines.size()};
        if (entry.staged)
            stagedMark[entry.seq] = text.size() + lines.indexOf(kStagedMark) + kStagedMark.size() - 1;
        if (!entry.aside.isEmpty())
            lines += JournalAsideLine(entry.seq, entry.aside);
        entryBytes[entry.seq] = lines.size();
        text += lines;
    }
    const QString temporary = m_path + QStringLiteral(".new");
    const QByteArray name = QFile::encodeName(temporary);
    const int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        RaiseFileError(m_name, temporary, errno);
    // The new file is locked before it takes the name, so the lock never lapses.
    int error = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? WriteAll(fd, text) : errno;
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    if (error != 0) {
        ::close(fd);
        RaiseFileError(m_name, temporary, error);
    }
    if (::rename(name.constData(), QFile::encodeName(m_path).constData()) != 0) {
        const int renameError = errno;
        ::close(fd);
        RaiseFileError(m_name, m_path, renameError);
    }
    FlushFolder(m_path);
    closeFile(); // the name now stands for the new file, which goes on from here
    m_fd = fd;
    m_bytes = m_liveBytes = text.size();
    m_entryBytes = std::move(entryBytes);
    m_places = std::move(places);
    m_stagedMark = std::move(stagedMark);
    m_owed.clear(); // the new file holds only what is pending
}

} // namespace smsc::cycle
