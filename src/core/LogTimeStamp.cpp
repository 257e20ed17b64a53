#include "core/LogTimeStamp.h"

#include <cstdio>

namespace smsc {

QString LogTimeStamp(const QDateTime& when) {
    // The Chinese desktop's short date and long time forms, whatever this machine's locale says:
    // "yyyy/M/d H:mm:ss", the time left out at midnight. Formatted by hand (a line for every
    // message carries one); Qt's formatter for what it alone handles alike.
    const QDate date = when.date();
    const QTime time = when.time();
    if (!date.isValid() || date.year() < 1 || date.year() > 9999) {
        const QString day = date.toString(QStringLiteral("yyyy/M/d"));
        if (time.hour() == 0 && time.minute() == 0 && time.second() == 0)
            return day;
        return day + QLatin1Char(' ') + time.toString(QStringLiteral("H:mm:ss"));
    }
    char text[32];
    int n = std::snprintf(text, sizeof text, "%04d/%d/%d", date.year(), date.month(), date.day());
    if (time.hour() != 0 || time.minute() != 0 || time.second() != 0)
        n += std::snprintf(text + n, sizeof text - size_t(n), " %d:%02d:%02d", time.hour(), time.minute(),
                           time.second());
    return QString::fromLatin1(text, n);
}

} // namespace smsc
