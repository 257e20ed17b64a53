#pragma once

#include <QByteArray>
#include <QString>

namespace smsc::gateway {

// Form encoding of bytes: letters, digits and !$'()*-.@_ unchanged, blank as "+", every other
// byte as %XX (upper-case hexadecimal).
QByteArray FormUrlEncode(const QByteArray& bytes);

// The reverse: "+" is a blank, "%%" one "%", "%XX" the byte. Raises smsc::Error with the position
// (from 1) of the faulty "%".
QByteArray FormUrlDecode(const QByteArray& text);

// MD5 of the bytes as 32 upper-case hexadecimal digits.
QString Md5HexDigest(const QByteArray& bytes);

// Code page 936 (GBK) bytes of a text. Raises when a character has no GBK form, rather than
// sending a "?" in its place.
QByteArray ToGbk(const QString& text);

// UTF-8 bytes to text, the way the inbound cycle reads replies.
QString FromUtf8(const QByteArray& bytes);

} // namespace smsc::gateway
