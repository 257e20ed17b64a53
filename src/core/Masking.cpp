#include "core/LogSink.h"

namespace smsc {

QString MaskedNumbers(const QString& text) {
    QString masked = text;
    qsizetype start = -1;
    for (qsizetype i = 0; i <= masked.size(); ++i) {
        const bool digit = i < masked.size() && masked[i].isDigit();
        if (digit && start < 0)
            start = i;
        if (digit || start < 0)
            continue;
        if (i - start >= 7)
            for (qsizetype j = start + 3; j < i - 4; ++j)
                masked[j] = QLatin1Char('*');
        start = -1;
    }
    return masked;
}

QString MaskedText(const QString& text) {
    return text.size() > 4 ? text.left(4) + QStringLiteral("…") : text;
}

} // namespace smsc
