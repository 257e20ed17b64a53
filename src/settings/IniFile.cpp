/*
 * Reads and changes an INI file by going through its text again on every call: nothing is cached,
 * so an edit made by another program shows at the next read. Each reader turns the bytes into
 * lines through ReadText and walks them, remembering whether the last section heading was the
 * wanted one. Writing takes the same lines, replaces or inserts one entry, and puts the whole file
 * back in the encoding ReadText noted. SettingsFileProblem stands apart and looks at the raw file,
 * giving a reason where the readers would just fall back to defaults.
 */
#include "settings/IniFile.h"

#include "core/Error.h"

#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace smsc::settings {

namespace {

enum class Encoding { Utf8, Utf16LE, Utf16BE };

// The encoding travels with the lines so that writeString can save the text as it was found. Text
// decoded as GBK keeps Utf8 here, so the first write turns such a file into UTF-8.
struct Text {
    QStringList lines;
    Encoding encoding = Encoding::Utf8;
};

// UTF-8; UTF-16 after its byte-order mark (what Windows editors save as "Unicode"); or the
// Chinese Windows code page for a file carried over from there.
Text ReadText(const QString& path) {
    QFile file(path);
    // A file that cannot be opened gives no lines, which the readers treat like a missing key.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    Text read;
    QString text;
    if (bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF")) {
        read.encoding = bytes.startsWith("\xFF\xFE") ? Encoding::Utf16LE : Encoding::Utf16BE;
        QStringDecoder utf16(read.encoding == Encoding::Utf16LE ? QStringDecoder::Utf16LE
                                                                 : QStringDecoder::Utf16BE);
        text = utf16.decode(bytes.mid(2));
    } else {
        QStringDecoder utf8(QStringDecoder::Utf8);
        text = utf8.decode(bytes);
        // Bytes that are not valid UTF-8 are the only sign of the Chinese code page; a file of
        // plain ASCII reads the same either way and never gets here.
        if (utf8.hasError()) {
            QStringDecoder gbk("GBK");
            if (gbk.isValid())
                text = gbk.decode(bytes);
        }
    }
    // trimmed() does not take this mark away, and with it in front a first line "[A]" would not be
    // seen as a section.
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    read.lines = text.split(QLatin1Char('\n'));
    return read;
}

QStringList ReadLines(const QString& path) {
    return ReadText(path).lines;
}

QByteArray Encode(const QString& text, Encoding encoding) {
    if (encoding == Encoding::Utf8)
        return text.toUtf8();
    // The encoder adds no byte-order mark by itself, and without one ReadText would not recognise
    // the file as UTF-16 next time.
    QStringEncoder utf16(encoding == Encoding::Utf16LE ? QStringEncoder::Utf16LE : QStringEncoder::Utf16BE);
    return QByteArray(encoding == Encoding::Utf16LE ? "\xFF\xFE" : "\xFE\xFF", 2) + QByteArray(utf16.encode(text));
}

// Sets name only when it returns true, so a caller's current section survives ordinary lines. Text
// after the bracket is ignored: "[ A ] x" gives "A".
bool IsSection(const QString& line, QString* name) {
    const QString t = line.trimmed();
    if (!t.startsWith(QLatin1Char('[')))
        return false;
    const qsizetype close = t.indexOf(QLatin1Char(']'));
    if (close < 0)
        return false;
    *name = t.mid(1, close - 1).trimmed();
    return true;
}

// The key of a "key=value" line, or empty.
QString KeyOf(const QString& line) {
    const QString t = line.trimmed();
    if (t.isEmpty() || t.startsWith(QLatin1Char(';')) || t.startsWith(QLatin1Char('#')))
        return {};
    const qsizetype eq = t.indexOf(QLatin1Char('='));
    // A line that starts with '=' has no key and counts as none.
    return eq <= 0 ? QString() : t.left(eq).trimmed();
}

bool Same(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

QString IniFile::readString(const QString& section, const QString& key, const QString& defaultValue) const {
    QString current;
    bool inSection = false;
    // The first match wins, and a section that appears twice is searched in both places.
    for (const QString& line : ReadLines(m_path)) {
        if (IsSection(line, &current)) {
            inSection = Same(current, section);
            continue;
        }
        if (!inSection || !Same(KeyOf(line), key))
            continue;
        // Only the first '=' divides the line, so "k=a=b" gives "a=b", as a connection string
        // needs.
        QString value = line.mid(line.indexOf(QLatin1Char('=')) + 1).trimmed();
        // The length check keeps a lone quotation mark from passing as a pair. Spaces inside the
        // quotes survive, since trimming came before.
        if (value.size() >= 2 && ((value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"'))) ||
                                  (value.startsWith(QLatin1Char('\'')) && value.endsWith(QLatin1Char('\'')))))
            value = value.mid(1, value.size() - 2);
        return value.left(kMaxValueLength);
    }
    return defaultValue;
}

bool IniFile::readBool(const QString& section, const QString& key, bool defaultValue) const {
    const QString text = readString(section, key, QString()).trimmed();
    bool ok = false;
    qlonglong number = 0;
    // "0x10" is 16 and so on; a bare "0x" goes to the decimal branch, fails there and gives the
    // default, as a missing key does.
    if (text.size() > 2 && (text.startsWith(QLatin1String("0x")) || text.startsWith(QLatin1String("0X"))))
        number = text.mid(2).toLongLong(&ok, 16);
    else
        number = text.toLongLong(&ok, 10);
    return ok ? number != 0 : defaultValue;
}

QStringList IniFile::keys(const QString& section) const {
    QStringList found;
    QString current;
    bool inSection = false;
    for (const QString& line : ReadLines(m_path)) {
        if (IsSection(line, &current))
            inSection = Same(current, section);
        else if (inSection && !KeyOf(line).isEmpty())
            found << KeyOf(line);
    }
    return found;
}

void IniFile::writeString(const QString& section, const QString& key, const QString& value) const {
    const Text read = ReadText(m_path);
    QStringList lines = read.lines;
    while (!lines.isEmpty() && lines.last().trimmed().isEmpty())
        lines.removeLast();
    const QString entry = key + QLatin1Char('=') + value;

    // insertAt follows the last non-blank line of the section. With "[A]", "x=1", "", "[B]", a new
    // key for A goes in at index 2, before the blank line that separates the sections.
    qsizetype sectionAt = -1, insertAt = -1;
    QString current;
    bool written = false;
    for (qsizetype i = 0; i < lines.size() && !written; ++i) {
        if (IsSection(lines[i], &current)) {
            if (sectionAt >= 0)
                break; // past the end of our section
            if (Same(current, section)) {
                sectionAt = i;
                insertAt = i + 1;
            }
            continue;
        }
        if (sectionAt < 0)
            continue;
        if (Same(KeyOf(lines[i]), key)) {
            // The whole line is replaced, including the key's old spelling and spacing.
            lines[i] = entry;
            written = true;
        } else if (!lines[i].trimmed().isEmpty()) {
            insertAt = i + 1;
        }
    }
    if (!written) {
        if (sectionAt < 0) {
            if (!lines.isEmpty())
                lines << QString();
            lines << QLatin1Char('[') + section + QLatin1Char(']') << entry;
        } else {
            lines.insert(insertAt, entry);
        }
    }

    const bool existed = QFile::exists(m_path);
    struct stat before {};
    const bool haveMode = existed && ::stat(QFile::encodeName(m_path).constData(), &before) == 0;
    QSaveFile file(m_path);
    file.setDirectWriteFallback(true); // a writable file in a folder we may not create files in
    if (!file.open(QIODevice::WriteOnly))
        throw Error(QStringLiteral("Cannot write the settings file %1: %2").arg(m_path, file.errorString()));
    // The new text goes to a file beside the old one, renamed over it when complete. It gets the
    // old file's mode, or owner-only for a file that did not exist, before anything is written.
    const mode_t mode = haveMode ? (before.st_mode & 07777) : (S_IRUSR | S_IWUSR);
    // And its owner: root editing the service's file must leave it the service's. Only root may
    // give a file away; anyone else writes a file that is theirs already.
    if (haveMode && (before.st_uid != ::geteuid() || before.st_gid != ::getegid()))
        (void)!::fchown(file.handle(), before.st_uid, before.st_gid);
    ::fchmod(file.handle(), mode);
    // Lines end in CRLF whatever they had before. The result of write() needs no check here:
    // QSaveFile remembers a failed write and commit() then returns false.
    file.write(Encode(lines.join(QLatin1String("\r\n")) + QLatin1String("\r\n"), read.encoding));
    if (!file.commit())
        throw Error(QStringLiteral("Cannot write the settings file %1: %2").arg(m_path, file.errorString()));
}

void IniFile::writeBool(const QString& section, const QString& key, bool value) const {
    writeString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

QString SettingsFileProblem(const QString& path, bool mayBeMissing) {
    const auto problem = [&path](const char* reason) {
        return QStringLiteral("cannot use settings file %1: %2").arg(path, QString::fromLocal8Bit(reason));
    };
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    if (::stat(name.constData(), &info) != 0)
        return errno == ENOENT && mayBeMissing ? QString() : problem(std::strerror(errno));
    // open() accepts a folder for reading, so it is ruled out first.
    if (S_ISDIR(info.st_mode))
        return problem(std::strerror(EISDIR));
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return problem(std::strerror(errno));
    char buffer[65536];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // Saved at once because close() may change errno.
    const int readError = errno;
    ::close(fd);
    if (got < 0)
        return problem(std::strerror(readError));
    // Only the first 64 KB are examined. UTF-16 holds a zero byte for each ASCII character, so its
    // mark exempts it from the NUL test; an empty file passes too.
    const bool utf16 = got >= 2 && (std::memcmp(buffer, "\xFF\xFE", 2) == 0 || std::memcmp(buffer, "\xFE\xFF", 2) == 0);
    if (!utf16 && std::memchr(buffer, 0, size_t(got)))
        return problem("not a text file");
    return {};
}

} // namespace smsc::settings
