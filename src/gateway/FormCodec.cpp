/*
 * Converts between text, raw bytes and form encoding, in free functions that keep no state between
 * calls. Form encoding works on bytes, so a text is first turned into bytes in the wanted charset,
 * as ToGbk does for GBK, and then escaped. ToGbk and FormUrlDecode raise Error on input they
 * cannot convert, so no partial result reaches the caller.
 */
#include "gateway/FormCodec.h"

#include "core/Error.h"

#include <QCryptographicHash>
#include <QStringEncoder>

namespace smsc::gateway {

namespace {

bool Unreserved(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '!':
    case '$':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '-':
    case '.':
    case '@':
    case '_':
        return true;
    default:
        return false;
    }
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

QByteArray FormUrlEncode(const QByteArray& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    // Three output bytes per input byte is the worst case, so the loop can write through a bare
    // pointer without growing the array; the truncate at the end drops the part left unwritten.
    QByteArray out(bytes.size() * 3, Qt::Uninitialized);
    char* o = out.data();
    for (char ch : bytes) {
        // Plain char may be signed: without the cast a byte from 0x80 up would give a negative
        // index into kHex. Byte 0xD6 becomes "%D6".
        const auto c = static_cast<unsigned char>(ch);
        if (Unreserved(c)) {
            *o++ = ch;
        } else if (c == ' ') {
            *o++ = '+';
        } else {
            *o++ = '%';
            *o++ = kHex[c >> 4];
            *o++ = kHex[c & 0x0F];
        }
    }
    out.truncate(o - out.constData());
    return out;
}

QByteArray FormUrlDecode(const QByteArray& text) {
    QByteArray out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c != '%') {
            out += c;
        } else if (i + 1 < n && text[i + 1] == '%') {
            // Tested before the length check, so a "%%" at the very end still decodes.
            out += '%';
            ++i;
        } else if (i + 2 >= n) {
            // "ab%4" ends here: i is 2, n is 4, and the message names position 3.
            throw Error(
                QStringLiteral("Error decoding URL style (%XX) encoded string at position %1").arg(i + 1));
        } else {
            const int high = HexValue(text[i + 1]);
            const int low = HexValue(text[i + 2]);
            if (high < 0 || low < 0)
                throw Error(QStringLiteral("Invalid URL encoded character (%1) at position %2")
                                .arg(QString::fromLatin1(text.mid(i, 3)), QString::number(i + 1)));
            out += char(high * 16 + low);
            i += 2;
        }
    }
    return out;
}

QString Md5HexDigest(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toUpper());
}

QByteArray ToGbk(const QString& text) {
    QStringEncoder encoder("GBK");
    if (!encoder.isValid())
        throw Error(QStringLiteral("This system has no GBK (code page 936) converter"));
    QByteArray bytes = encoder.encode(text);
    if (encoder.hasError())
        throw Error(QStringLiteral("The text \"%1\" holds a character that code page 936 cannot represent")
                        .arg(text));
    return bytes;
}

QString FromUtf8(const QByteArray& bytes) {
    // Malformed UTF-8 raises nothing: Qt puts U+FFFD in its place.
    return QString::fromUtf8(bytes);
}

} // namespace smsc::gateway
