#include "core/LogSink.h"

#include <QList>

namespace smsc {

namespace {

// What may stand between the digits of one number as people write it: "138-0013-8000",
// "+86 138 0013 8000", "138.0013.8000".
bool Joins(QChar c) {
    return c == QLatin1Char(' ') || c == QLatin1Char('-') || c == QLatin1Char('.');
}

} // namespace

QString MaskedNumbers(const QString& text) {
    // A run is digits, one joining character at most between two of them; one of seven digits or
    // more keeps its first three and last four digits, the others become "*", the joining
    // characters stay.
    QString masked = text;
    qsizetype i = 0;
    while (i < masked.size()) {
        if (!masked[i].isDigit()) {
            ++i;
            continue;
        }
        QList<qsizetype> digits;
        qsizetype j = i;
        while (j < masked.size()) {
            if (masked[j].isDigit()) {
                digits << j++;
            } else if (Joins(masked[j]) && j + 1 < masked.size() && masked[j + 1].isDigit()) {
                ++j;
            } else {
                break;
            }
        }
        if (digits.size() >= 7)
            for (qsizetype k = 3; k < digits.size() - 4; ++k)
                masked[digits[k]] = QLatin1Char('*');
        i = j;
    }
    return masked;
}

QString MaskedText(const QString& text) {
    // A verification code begins most texts after a few words: two characters say what the text
    // is about and keep the code back.
    return text.size() > 2 ? text.left(2) + QStringLiteral("…") : text;
}

} // namespace smsc
