/*
 * Turns the [Server] section of an INI file into a ServiceSettings and works out which file that
 * is. load reads bounded integers through ReadInt, which replaces an unusable value with its
 * default and adds a warning, while the polling period and the gateway wait stay text until
 * periodSeconds and gatewayWaitMs check them. Keys that match nothing in kKnownKeys are reported
 * last, with a near match found by edit distance. The other functions build the sending-hours
 * texts and the settings path; DefaultSettingsPath may also create folders.
 */
#include "settings/Settings.h"

#include "settings/IniFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace smsc::settings {

namespace {

// A whole number from min to max; anything else written there is its default, with a warning that
// names the key and the value, so a typo does not switch something off in silence.
int ReadInt(const IniFile& file, const char* key, int defaultValue, int min, int max, QStringList* warnings) {
    int value = 0;
    // The empty default makes a missing key look like a blank one; both get the default below
    // without a warning.
    const QString text = file.readString(QLatin1String(keys::kSection), QLatin1String(key), QString());
    if (text.trimmed().isEmpty())
        return defaultValue;
    // Both bounds are allowed. With SendToHour from 0 to 23, "23" is taken, while "24", "9.5" or a
    // number too big for int falls through to the warning and the default 21.
    if (ParseWholeNumber(text, &value) && value >= min && value <= max)
        return value;
    *warnings << QStringLiteral("设置%1的值无效(%2)，应为%3到%4的整数，改用默认值%5")
                     .arg(QLatin1String(key), text)
                     .arg(min)
                     .arg(max)
                     .arg(defaultValue);
    return defaultValue;
}

} // namespace

// Surrounding blanks are ignored and the base is fixed at 10, so "010" reads as 10 and "0x10"
// fails, as do an empty text and a number beyond int. On failure *value is left as it was.
bool ParseWholeNumber(const QString& text, int* value) {
    bool ok = false;
    const int number = text.trimmed().toInt(&ok, 10);
    if (ok)
        *value = number;
    return ok;
}

namespace {

// Every key of [Server] the program reads or writes.
const char* const kKnownKeys[] = {keys::kDatabaseConnectionString,
                                  keys::kSecNum,
                                  keys::kSmsHour,
                                  keys::kSmsNum,
                                  keys::kSmsPack,
                                  keys::kUrl,
                                  keys::kSendPauseMs,
                                  keys::kSendFromHour,
                                  keys::kSendToHour,
                                  keys::kStatusPort,
                                  keys::kStatusAddress,
                                  keys::kSummarySeconds,
                                  keys::kShareQueue,
                                  keys::kGatewayTimeoutMs,
                                  keys::kClaimTimeoutMinutes,
                                  keys::kStatusToken,
                                  keys::kStatusHosts,
                                  keys::kStatusShowTexts,
                                  keys::kWakeOnQueue,
                                  keys::kWakePollMs,
                                  keys::kMaxInFlight,
                                  keys::kMaxPerSecond,
                                  keys::kGatewayCaFile,
                                  keys::kGatewayProxy};

// Edits (insert, remove, replace, swap two neighbours) from a to b, ignoring case.
int Distance(const QString& a, const QString& b) {
    // d[i][j] holds the fewest edits that turn the first i characters of x into the first j of y;
    // each cell is built from shorter prefixes, so the answer ends up in the last corner.
    const QString x = a.toLower(), y = b.toLower();
    QList<QList<int>> d(x.size() + 1, QList<int>(y.size() + 1, 0));
    for (qsizetype i = 0; i <= x.size(); ++i)
        d[i][0] = int(i);
    for (qsizetype j = 0; j <= y.size(); ++j)
        d[0][j] = int(j);
    for (qsizetype i = 1; i <= x.size(); ++i)
        for (qsizetype j = 1; j <= y.size(); ++j) {
            d[i][j] = std::min(
                {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1)});
            // Two crossed neighbours count as one edit: "SecNmu" is 1 away from "SecNum", where
            // replacing both letters would cost 2.
            if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[x.size()][y.size()];
}

} // namespace

QStringList UnknownKeyWarnings(const IniFile& file) {
    QStringList warnings;
    for (const QString& key : file.keys(QLatin1String(keys::kSection))) {
        QString nearest;
        int best = 3; // more edits than this is another word, not a slip
        bool known = false;
        for (const char* k : kKnownKeys) {
            const int d = Distance(key, QLatin1String(k));
            // Distance ignores case, so 0 means the same key in whatever case it was written.
            known = known || d == 0;
            // The strict comparison keeps the first of several equally near keys, in the order of
            // kKnownKeys.
            if (d > 0 && d < best) {
                best = d;
                nearest = QLatin1String(k);
            }
        }
        if (known)
            continue;
        // All four texts go in with one arg call, so a percent sign and digit in the path or the
        // key is not taken for a placeholder.
        warnings << QStringLiteral("设置文件%1的[%2]中的%3不是已知的设置，已忽略%4")
                        .arg(file.path(), QLatin1String(keys::kSection), key,
                             nearest.isEmpty() ? QString() : QStringLiteral("（是否应为%1？）").arg(nearest));
    }
    return warnings;
}

ServiceSettings ServiceSettings::load(const IniFile& file) {
    const QString section = QLatin1String(keys::kSection);
    ServiceSettings s;
    s.connectionString = file.readString(section, QLatin1String(keys::kDatabaseConnectionString), QString());
    s.secNum = file.readString(section, QLatin1String(keys::kSecNum), QLatin1String(defaults::kSecNum));
    s.smsHour = file.readString(section, QLatin1String(keys::kSmsHour), QLatin1String(defaults::kSmsHour));
    s.smsNum = file.readString(section, QLatin1String(keys::kSmsNum), QLatin1String(defaults::kSmsNum));
    s.smsPack = file.readBool(section, QLatin1String(keys::kSmsPack), defaults::kSmsPack);
    QStringList* warnings = &s.warnings;
    s.sendPauseMs = ReadInt(file, keys::kSendPauseMs, defaults::kSendPauseMs, 0, 3600000, warnings);
    s.sendFromHour = ReadInt(file, keys::kSendFromHour, defaults::kSendFromHour, 0, 23, warnings);
    s.sendToHour = ReadInt(file, keys::kSendToHour, defaults::kSendToHour, 0, 23, warnings);
    s.statusPort = ReadInt(file, keys::kStatusPort, defaults::kStatusPort, 0, 65535, warnings);
    s.summarySeconds = ReadInt(file, keys::kSummarySeconds, defaults::kSummarySeconds, 1, 86400, warnings);
    s.claimTimeoutMinutes =
        ReadInt(file, keys::kClaimTimeoutMinutes, defaults::kClaimTimeoutMinutes, 1, 525600, warnings);
    s.shareQueue = file.readBool(section, QLatin1String(keys::kShareQueue), defaults::kShareQueue);
    s.wakeOnQueue = file.readBool(section, QLatin1String(keys::kWakeOnQueue), defaults::kWakeOnQueue);
    s.wakePollMs = ReadInt(file, keys::kWakePollMs, defaults::kWakePollMs, 10, 60000, warnings);
    s.maxInFlight = ReadInt(file, keys::kMaxInFlight, defaults::kMaxInFlight, 1, 64, warnings);
    s.maxPerSecond = ReadInt(file, keys::kMaxPerSecond, defaults::kMaxPerSecond, 0, 10000, warnings);
    // Kept as text so that gatewayWaitMs can quote what was written.
    s.gatewayTimeoutMs = file.readString(section, QLatin1String(keys::kGatewayTimeoutMs),
                                         QString::number(defaults::kGatewayTimeoutMs));
    s.gatewayCaFile = file.readString(section, QLatin1String(keys::kGatewayCaFile), QString()).trimmed();
    s.gatewayProxy = file.readString(section, QLatin1String(keys::kGatewayProxy), QString()).trimmed();
    s.statusAddress = file.readString(section, QLatin1String(keys::kStatusAddress),
                                      QLatin1String(defaults::kStatusAddress));
    s.statusToken = file.readString(section, QLatin1String(keys::kStatusToken), QString());
    // Splitting drops empty pieces, the trimmed test those of blanks only: " Alpha, ,beta," gives
    // "alpha" and "beta".
    for (const QString& host : file.readString(section, QLatin1String(keys::kStatusHosts), QString())
                                   .split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (!host.trimmed().isEmpty())
            s.statusHosts << host.trimmed().toLower();
    s.statusShowTexts = file.readBool(section, QLatin1String(keys::kStatusShowTexts), false);
    s.warnings << UnknownKeyWarnings(file);
    return s;
}

// *warning is written only when there is something to report, so a caller that wants to tell the
// cases apart passes it in empty.
int ServiceSettings::periodSeconds(QString* warning) const {
    int seconds = 0;
    const int fallback = QString::fromLatin1(defaults::kSecNum).toInt();
    // The upper limit keeps the period in milliseconds within int: 2147483 s make 2147483000 ms,
    // below 2147483647, and one second more would overflow.
    if (!ParseWholeNumber(secNum, &seconds) || seconds <= 0 || seconds > kMaxPeriodSeconds) {
        if (warning)
            *warning = QStringLiteral("轮询间隔设置无效(%1)，改用默认值%2秒").arg(secNum).arg(fallback);
        return fallback;
    }
    if (warning && seconds > 600)
        *warning = QStringLiteral("轮询间隔%1秒超出1~600秒的范围，照此使用").arg(seconds);
    return seconds;
}

int ServiceSettings::gatewayWaitMs(QString* warning) const {
    int ms = 0;
    // Both ends count, so "1" and "600000" are used, while "0" or "5s" gives 5000.
    if (ParseWholeNumber(gatewayTimeoutMs, &ms) && ms >= 1 && ms <= kMaxGatewayTimeoutMs)
        return ms;
    if (warning)
        *warning = QStringLiteral("网关等待时间设置无效(%1)，改用默认值%2毫秒")
                       .arg(gatewayTimeoutMs)
                       .arg(defaults::kGatewayTimeoutMs);
    return defaults::kGatewayTimeoutMs;
}

QString SettingsPathFor(const QString& executablePath) {
    const QFileInfo info(executablePath);
    // Only the last extension is cut: center.exe gives center.ini, but center-1.2 gives
    // center-1.ini. A name without an extension just gets .ini added.
    const QString base =
        info.suffix().isEmpty() ? info.filePath() : info.path() + QLatin1Char('/') + info.completeBaseName();
    return base + QStringLiteral(".ini");
}

QString SendingHoursText(int fromHour, int toHour) {
    // toHour is the last hour inside the window, so the end shown is one later: 8 and 21 read as 8
    // to 22.
    return QStringLiteral("%1点到%2点发短信").arg(fromHour).arg(toHour + 1);
}

QString SendingHoursDetail(int fromHour, int toHour) {
    // %1 stands in the text twice and one arg fills both places; %3 shows toHour as set, so an end
    // of 22 appears beside SendToHour=21.
    return QStringLiteral("发送时段：%1点到%2点（SendFromHour=%1，SendToHour=%3），启动服务时从设置文件读取")
        .arg(fromHour)
        .arg(toHour + 1)
        .arg(toHour);
}

QString OutsideSendingHoursText(int fromHour, int toHour) {
    return QStringLiteral("不在发送时段（%1点–%2点）").arg(fromHour).arg(toHour + 1);
}

QString UserConfigFolder() {
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    return QDir::isAbsolutePath(config) ? config : QDir::homePath() + QStringLiteral("/.config");
}

namespace {
// A folder the system's packages install programs into: root may write there, but an installed
// program's settings do not belong there.
bool IsSystemFolder(const QString& folder) {
    // Links are resolved first, so a /bin that links to /usr/bin is still recognised. The added
    // slash makes /usr itself match but not /usrdata; a folder that does not exist resolves to an
    // empty text and matches nothing.
    const QString path = QFileInfo(folder).canonicalFilePath() + QLatin1Char('/');
    for (const char* system : {"/usr/", "/bin/", "/sbin/"})
        if (path.startsWith(QLatin1String(system)))
            return true;
    return false;
}
} // namespace

QString DefaultSettingsPath(const QString& executablePath) {
    const QString beside = SettingsPathFor(executablePath);
    const QString besideFolder = QFileInfo(beside).absolutePath();
    // An existing file beside the program wins even in a system folder. Without one, the folder
    // must be writable and also outside the system folders, since root passes the write test there
    // as well.
    if (::access(QFile::encodeName(beside).constData(), F_OK) == 0 ||
        (!IsSystemFolder(besideFolder) && ::access(QFile::encodeName(besideFolder).constData(), W_OK) == 0))
        return beside;
    // mkpath makes the missing parents, because mkdir adds a single level only; mkdir is what sets
    // the 0700 mode. A folder that is already there keeps the mode it has.
    const QString config = UserConfigFolder();
    const QString folder = config + QStringLiteral("/smscenter");
    // Owner-only: the file holds the store's password, the journals beside it message texts.
    QDir().mkpath(config);
    ::mkdir(QFile::encodeName(folder).constData(), 0700);
    return folder + QStringLiteral("/smscenter.ini");
}

} // namespace smsc::settings
