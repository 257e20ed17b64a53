#pragma once

#include <QString>
#include <QStringList>

namespace smsc::settings {

class IniFile;

// The keys of section "Server", each declared once with its default.
namespace keys {
inline constexpr const char* kSection = "Server";
inline constexpr const char* kDatabaseConnectionString = "DatabaseConnectionString";
inline constexpr const char* kSecNum = "SecNum";
inline constexpr const char* kSmsHour = "SMSHour";
inline constexpr const char* kSmsNum = "SMSNum";
inline constexpr const char* kSmsPack = "SMSPack";
inline constexpr const char* kUrl = "URL";
inline constexpr const char* kSendPauseMs = "SendPauseMs";
inline constexpr const char* kSendFromHour = "SendFromHour";
inline constexpr const char* kSendToHour = "SendToHour";
inline constexpr const char* kStatusPort = "StatusPort";
inline constexpr const char* kStatusAddress = "StatusAddress";
inline constexpr const char* kStatusToken = "StatusToken";
inline constexpr const char* kStatusHosts = "StatusHosts";
inline constexpr const char* kStatusShowTexts = "StatusShowTexts";
inline constexpr const char* kSummarySeconds = "SummarySeconds";
inline constexpr const char* kShareQueue = "ShareQueue";
inline constexpr const char* kGatewayTimeoutMs = "GatewayTimeoutMs";
inline constexpr const char* kClaimTimeoutMinutes = "ClaimTimeoutMinutes";
inline constexpr const char* kWakeOnQueue = "WakeOnQueue";
inline constexpr const char* kWakePollMs = "WakePollMs";
inline constexpr const char* kMaxInFlight = "MaxInFlight";
inline constexpr const char* kMaxPerSecond = "MaxPerSecond";
inline constexpr const char* kGatewayCaFile = "GatewayCaFile";
inline constexpr const char* kGatewayProxy = "GatewayProxy";
} // namespace keys

namespace defaults {
inline constexpr const char* kSecNum = "20";
inline constexpr const char* kSmsHour = "72";
inline constexpr const char* kSmsNum = "80";
inline constexpr bool kSmsPack = true;
inline constexpr int kSendPauseMs = 500;
inline constexpr int kSendFromHour = 8;
inline constexpr int kSendToHour = 21;
inline constexpr int kStatusPort = 0; // no status server
inline constexpr const char* kStatusAddress = "127.0.0.1";
inline constexpr int kSummarySeconds = 60;
inline constexpr bool kShareQueue = false;
inline constexpr int kGatewayTimeoutMs = 5000;
inline constexpr int kClaimTimeoutMinutes = 10;
inline constexpr bool kWakeOnQueue = false;
inline constexpr int kWakePollMs = 250;
inline constexpr int kMaxInFlight = 1;
inline constexpr int kMaxPerSecond = 0; // no cap
} // namespace defaults

// What the service works with: the texts of the three numeric boxes exactly as loaded (or as the
// operator typed them), packed sending, and the values beyond the boxes.
// One line for each key of [Server] the program does not know, with the known key it most likely
// meant when one is a slip away.
QStringList UnknownKeyWarnings(const IniFile& file);

struct ServiceSettings {
    QString connectionString;
    QString secNum = QString::fromLatin1(defaults::kSecNum);
    QString smsHour = QString::fromLatin1(defaults::kSmsHour);
    QString smsNum = QString::fromLatin1(defaults::kSmsNum);
    bool smsPack = defaults::kSmsPack;
    int sendPauseMs = defaults::kSendPauseMs;
    int sendFromHour = defaults::kSendFromHour;
    int sendToHour = defaults::kSendToHour;
    // GET /metrics and /health on this address and port; port 0: not served.
    int statusPort = defaults::kStatusPort;
    QString statusAddress = QString::fromLatin1(defaults::kStatusAddress);
    QString statusToken; // the status page's password (HTTP Basic); empty: loopback only
    // Host names the status page answers to besides loopback names and StatusAddress (a page opened
    // elsewhere must not read it through a name rebound to this machine).
    QStringList statusHosts;
    bool statusShowTexts = false; // the page shows numbers and texts whole
    // Headless: how often the status summary line is written (1 to 86400 s, else the default).
    int summarySeconds = defaults::kSummarySeconds;
    // Other centres send from the same store: each row (or the whole SQLite store) is locked for
    // this centre before it is submitted.
    bool shareQueue = defaults::kShareQueue;
    // Sharing the queue: after how many minutes another centre takes over a row claimed by a centre
    // that is gone (1 to 525600, else the default).
    int claimTimeoutMinutes = defaults::kClaimTimeoutMinutes;
    // A dispatch cycle starts as soon as rows are queued (the timer stays as the fallback); a store
    // that cannot tell is asked for its highest SysNo every wakePollMs (10 to 60000).
    bool wakeOnQueue = defaults::kWakeOnQueue;
    int wakePollMs = defaults::kWakePollMs;
    // Submissions of a pass in flight at once (1 to 64), and the most requests started in any
    // second (0: no cap; 1 to 10000).
    int maxInFlight = defaults::kMaxInFlight;
    int maxPerSecond = defaults::kMaxPerSecond;
    // A PEM file of CA certificates trusted for an HTTPS gateway besides the system's (empty: none).
    QString gatewayCaFile;
    QString gatewayProxy; // http://[user:password@]host:port; empty: the environment's proxy variables
    // The longest wait for the gateway's answer to one submission, as written in the file.
    QString gatewayTimeoutMs = QString::number(defaults::kGatewayTimeoutMs);

    // One line for each value in the file that is not used (a typo, a number out of range): the
    // default stands in for it. The service logs them at its start.
    QStringList warnings;

    static ServiceSettings load(const IniFile& file);

    // The dispatch period in seconds: SecNum when it is a positive whole number a timer can hold,
    // else 20. warning, when given, is set to a log line naming a value that is not used, or one
    // beyond the 1 to 600 seconds of the window's label (used all the same).
    int periodSeconds(QString* warning = nullptr) const;

    // The gateway wait in milliseconds: GatewayTimeoutMs when it is a whole number from 1 to
    // kMaxGatewayTimeoutMs, else 5000 with a warning naming the value.
    int gatewayWaitMs(QString* warning = nullptr) const;
    static constexpr int kMaxGatewayTimeoutMs = 600000;

    // The longest period a timer's milliseconds can hold.
    static constexpr int kMaxPeriodSeconds = 2147483;
    // The longest age limit the stores' date arithmetic takes from any queued time (a thousand years).
    static constexpr int kMaxAgeHours = 8760000;
};

// A text read as a whole number; false when it is not one.
bool ParseWholeNumber(const QString& text, int* value);

// The sending window for the status bar: the hours it covers ("7点到23点发短信": from 07:00 until
// 23:00), as every other place says them.
QString SendingHoursText(int fromHour, int toHour);
// The same with the settings that give it, for a tooltip.
QString SendingHoursDetail(int fromHour, int toHour);
// What the status says outside the sending window: "不在发送时段（8点–22点）".
QString OutsideSendingHoursText(int fromHour, int toHour);

// The settings file of an executable: its path with the extension replaced by ".ini".
QString SettingsPathFor(const QString& executablePath);

// The user's configuration folder: $XDG_CONFIG_HOME, or ~/.config when it is unset or relative.
QString UserConfigFolder();

// The settings file used when none is named on the command line: SettingsPathFor the executable
// where that file exists or its folder can be written; otherwise, as for an installed program,
// $XDG_CONFIG_HOME/smscenter/smscenter.ini (~/.config when unset), its folder made owner-only.
QString DefaultSettingsPath(const QString& executablePath);

} // namespace smsc::settings
