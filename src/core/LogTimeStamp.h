#pragma once

#include <QDateTime>
#include <QString>

namespace smsc {

// The time stamp of log lines: the short date, a blank, the long time ("2026/12/15 9:05:03");
// at exactly midnight the time part is left out.
QString LogTimeStamp(const QDateTime& when);

} // namespace smsc
