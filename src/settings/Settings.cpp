#include "settings/Settings.h"

#include "settings/IniFile.h"

#include <QFileInfo>

namespace smsc::settings {

namespace {

int ReadInt(const IniFile& file, const char* key, int defaultValue) {
    int value = 0;
    const QString text = file.readString(QLatin1String(keys::kSection), QLatin1String(key), QString());
    return ParseWholeNumber(text, &value) ? value : defaultValue;
}

} // namespace

bool ParseWholeNumber(const QString& text, int* value) {
    bool ok = false;
    const int number = text.trimmed().toInt(&ok, 10);
    if (ok)
        *value = number;
    return ok;
}

ServiceSettings ServiceSettings::load(const IniFile& file) {
    const QString section = QLatin1String(keys::kSection);
    ServiceSettings s;
    s.connectionString = file.readString(section, QLatin1String(keys::kDatabaseConnectionString), QString());
    s.secNum = file.readString(section, QLatin1String(keys::kSecNum), QLatin1String(defaults::kSecNum));
    s.smsHour = file.readString(section, QLatin1String(keys::kSmsHour), QLatin1String(defaults::kSmsHour));
    s.smsNum = file.readString(section, QLatin1String(keys::kSmsNum), QLatin1String(defaults::kSmsNum));
    s.smsPack = file.readBool(section, QLatin1String(keys::kSmsPack), defaults::kSmsPack);
    s.sendPauseMs = std::max(0, ReadInt(file, keys::kSendPauseMs, defaults::kSendPauseMs));
    s.sendFromHour = ReadInt(file, keys::kSendFromHour, defaults::kSendFromHour);
    s.sendToHour = ReadInt(file, keys::kSendToHour, defaults::kSendToHour);
    s.statusPort = ReadInt(file, keys::kStatusPort, defaults::kStatusPort);
    s.summarySeconds = ReadInt(file, keys::kSummarySeconds, defaults::kSummarySeconds);
    if (s.summarySeconds < 1 || s.summarySeconds > 86400)
        s.summarySeconds = defaults::kSummarySeconds;
    s.claimTimeoutMinutes = ReadInt(file, keys::kClaimTimeoutMinutes, defaults::kClaimTimeoutMinutes);
    if (s.claimTimeoutMinutes < 1 || s.claimTimeoutMinutes > 525600)
        s.claimTimeoutMinutes = defaults::kClaimTimeoutMinutes;
    s.shareQueue = file.readBool(section, QLatin1String(keys::kShareQueue), defaults::kShareQueue);
    s.gatewayTimeoutMs = file.readString(section, QLatin1String(keys::kGatewayTimeoutMs),
                                         QString::number(defaults::kGatewayTimeoutMs));
    s.statusAddress = file.readString(section, QLatin1String(keys::kStatusAddress),
                                      QLatin1String(defaults::kStatusAddress));
    return s;
}

int ServiceSettings::periodSeconds(QString* warning) const {
    int seconds = 0;
    const int fallback = QString::fromLatin1(defaults::kSecNum).toInt();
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
    const QString base =
        info.suffix().isEmpty() ? info.filePath() : info.path() + QLatin1Char('/') + info.completeBaseName();
    return base + QStringLiteral(".ini");
}

} // namespace smsc::settings
