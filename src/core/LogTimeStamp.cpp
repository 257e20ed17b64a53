#include "core/LogTimeStamp.h"

namespace smsc {

QString LogTimeStamp(const QDateTime& when) {
    // The Chinese desktop's short date and long time forms, whatever this machine's locale says.
    const QString date = when.date().toString(QStringLiteral("yyyy/M/d"));
    const QTime time = when.time();
    if (time.hour() == 0 && time.minute() == 0 && time.second() == 0)
        return date;
    return date + QLatin1Char(' ') + time.toString(QStringLiteral("H:mm:ss"));
}

} // namespace smsc
