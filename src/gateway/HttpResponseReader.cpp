/*
 * Reads one HTTP answer piece by piece as bytes arrive, without waiting for the whole of it. feed
 * collects the head until its blank line, parseHead and readFraming work out how the body ends,
 * and later bytes go to takeBody, directly or through readChunks. The state moves from Head to
 * Body to Done, or to Failed. The caller reports the end of the connection with finish, which
 * alone can complete a body that has no stated length. reusable then tells whether the connection
 * can carry another request.
 */
#include "gateway/HttpResponseReader.h"

#include <algorithm>

namespace smsc::gateway {

namespace {

// Enough for any real status line and headers; a peer sending more is not answering HTTP.
constexpr qsizetype kMaxHeadBytes = 64 * 1024;

bool HasToken(const QByteArray& list, const char* token) {
    for (const QByteArray& item : list.split(','))
        if (item.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// Where the head ends (the blank line), and how long its end mark is; -1 while incomplete.
qsizetype HeadEnd(const QByteArray& bytes, qsizetype* markLength) {
    // Accepts bare LF as well as CRLF line ends. In "A: b\r\n\r\n" the first "\n" is at 5 and the
    // mark is 3 long, so the body starts at 8; the "\r" left at the end of the head is trimmed off
    // in parseHead.
    for (qsizetype i = bytes.indexOf('\n'); i >= 0; i = bytes.indexOf('\n', i + 1)) {
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            *markLength = 2;
            return i;
        }
        if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') {
            *markLength = 3;
            return i;
        }
    }
    return -1;
}

} // namespace

QByteArray HttpResponseReader::header(const QByteArray& name) const {
    const QByteArray key = name.toLower();
    // Names were stored in lower case by parseHead; of repeated headers the first one is returned.
    for (const auto& [n, v] : m_headers)
        if (n == key)
            return v;
    return {};
}

bool HttpResponseReader::reusable() const {
    // A body that runs to the end of the connection has set m_close.
    return m_state == State::Done && !m_extra && !m_close && !m_http10;
}

bool HttpResponseReader::parseHead(const QByteArray& head) {
    const QList<QByteArray> lines = head.split('\n');
    // The shortest line accepted is "HTTP/1.1 200", 12 characters: the version digit is at 7, a
    // blank at 8, the status at 9 to 11. A reason phrase is optional but needs a blank before it.
    const QByteArray statusLine = lines.first().trimmed();
    // "HTTP/1.1 200 OK"
    if (!statusLine.startsWith("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ')
        return false;
    bool ok = false;
    const int status = statusLine.mid(9, 3).toInt(&ok);
    if (!ok || status < 100 || status > 999 || (statusLine.size() > 12 && statusLine[12] != ' '))
        return false;
    m_status = status;
    m_http10 = statusLine[7] == '0';
    m_headers.clear();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty())
            continue;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return false;
        m_headers.append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
    }
    return readFraming(status);
}

bool HttpResponseReader::readFraming(int status) {
    m_close = HasToken(header("connection"), "close");
    if (m_http10 && HasToken(header("connection"), "keep-alive"))
        m_http10 = false; // an HTTP/1.0 peer that offers to keep the connection
    // These statuses carry no body whatever their headers say, so this comes before any length is
    // read; otherwise a 304 with a Content-Length would wait for bytes that do not come.
    if ((status >= 100 && status < 200) || status == 204 || status == 304) {
        m_framing = Framing::None;
        return true;
    }
    const QByteArray coding = header("transfer-encoding");
    if (!coding.isEmpty()) {
        // Only chunked bodies can be read; anything else runs to the end of the connection.
        const QList<QByteArray> codings = coding.split(',');
        // The last coding is the outermost: "gzip, chunked" is read as chunks, while "chunked,
        // gzip" runs to the end of the connection. Returning here also means that a Content-Length
        // beside it is ignored.
        m_framing = codings.last().trimmed().compare("chunked", Qt::CaseInsensitive) == 0
                        ? Framing::Chunked
                        : Framing::UntilClose;
        m_close = m_close || m_framing == Framing::UntilClose;
        return true;
    }
    bool haveLength = false;
    for (const auto& [n, v] : m_headers) {
        if (n != "content-length")
            continue;
        bool digits =
            !v.isEmpty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
        // toLongLong alone would accept a sign, hence the digit test first; it also clears digits
        // when the number overflows. A repeated header is fine if it agrees: 5 and 5 pass, 5 and 6
        // fail.
        const qint64 length = digits ? v.toLongLong(&digits) : -1;
        if (!digits || (haveLength && length != m_remaining))
            return false; // unreadable or contradicting lengths: no way to tell where the body ends
        haveLength = true;
        m_remaining = length;
    }
    if (haveLength) {
        m_framing = Framing::Length;
        // Still a readable head, so true is returned; feed sees m_tooLong and fails before any of
        // the body is taken.
        if (m_remaining > m_maxBody)
            m_tooLong = true;
        return true;
    }
    m_framing = Framing::UntilClose;
    m_close = true;
    return true;
}

bool HttpResponseReader::takeBody(const char* data, qsizetype size) {
    // Checked before anything is handed on, so neither the sink nor m_body gets a part of the
    // piece that would pass the limit.
    if (m_bodyBytes + size > m_maxBody) {
        m_tooLong = true;
        return false;
    }
    m_bodyBytes += size;
    if (m_sink)
        m_sink(data, size);
    else
        m_body.append(data, size);
    return true;
}

// Works through m_pending as far as it goes and keeps an unfinished line for the next call.
// "5\r\nhello\r\n0\r\n\r\n" passes through Size (5), Data (hello), DataEnd (the line end after
// it), Size (0), Trailer and, at the blank line, Done.
void HttpResponseReader::readChunks() {
    qsizetype at = 0;
    while (m_state == State::Body && at < m_pending.size()) {
        if (m_chunk == Chunk::Data) {
            const qsizetype n = qsizetype(std::min<qint64>(m_remaining, m_pending.size() - at));
            if (!takeBody(m_pending.constData() + at, n)) {
                fail();
                break;
            }
            at += n;
            m_remaining -= n;
            if (m_remaining == 0)
                m_chunk = Chunk::DataEnd;
            continue;
        }
        const qsizetype eol = m_pending.indexOf('\n', at);
        if (eol < 0) {
            // A line without an end is waited for only up to this bound, or a peer could make
            // m_pending grow without limit.
            if (m_pending.size() - at > kMaxHeadBytes)
                fail();
            break;
        }
        const QByteArray line = m_pending.mid(at, eol - at).trimmed();
        at = eol + 1;
        if (m_chunk == Chunk::DataEnd) {
            if (!line.isEmpty())
                fail(); // chunk data longer than its size said
            m_chunk = Chunk::Size;
        } else if (m_chunk == Chunk::Size) {
            const qsizetype extension = line.indexOf(';');
            const QByteArray digits = (extension < 0 ? line : line.left(extension)).trimmed();
            // Fifteen hexadecimal digits are 60 bits and so fit a qint64. "1A;name=x" gives 26,
            // the extension being dropped; a negative number parses but is refused below.
            bool ok = !digits.isEmpty() && digits.size() <= 15;
            const qint64 size = ok ? digits.toLongLong(&ok, 16) : -1;
            if (!ok || size < 0) {
                fail();
            } else if (size == 0) {
                m_chunk = Chunk::Trailer;
            } else if (m_bodyBytes + size > m_maxBody) {
                // Refused on the announced size, before the chunk's data arrives.
                m_tooLong = true;
                fail();
            } else {
                m_remaining = size;
                m_chunk = Chunk::Data;
            }
        } else if (line.isEmpty()) { // the blank line after the trailer ends the answer
            m_state = State::Done;
        }
    }
    if (m_state == State::Done && at < m_pending.size())
        m_extra = true;
    m_pending.remove(0, at);
}

HttpResponseReader::State HttpResponseReader::feed(const char* data, qsizetype size) {
    if (size <= 0)
        return m_state;
    switch (m_state) {
    case State::Done:
        // Bytes after a complete answer belong to no request, so the connection must not be used
        // again.
        m_extra = true;
        return m_state;
    case State::Failed:
        return m_state;
    case State::Head: {
        m_pending.append(data, size);
        qsizetype mark = 0;
        const qsizetype end = HeadEnd(m_pending, &mark);
        if (end < 0)
            return m_pending.size() > kMaxHeadBytes ? fail() : m_state;
        const QByteArray head = m_pending.left(end);
        const QByteArray rest = m_pending.mid(end + mark);
        m_pending.clear();
        if (!parseHead(head))
            return fail();
        // The state is still Head, so the rest is read as a new head; an empty rest just returns
        // and waits for more. parseHead clears the interim headers when the next head arrives.
        if (m_status >= 100 && m_status < 200) { // interim: the real answer follows
            m_status = 0;
            return feed(rest.constData(), rest.size());
        }
        if (m_tooLong)
            return fail();
        m_state = State::Body;
        // An answer without body bytes has to end here, since no further data would come to end
        // it.
        if (m_framing == Framing::None || (m_framing == Framing::Length && m_remaining == 0)) {
            m_state = State::Done;
            m_extra = !rest.isEmpty();
            return m_state;
        }
        return feed(rest.constData(), rest.size());
    }
    case State::Body:
        break;
    }

    if (m_framing == Framing::Chunked) {
        m_pending.append(data, size);
        readChunks();
        return m_state;
    }
    if (m_framing == Framing::Length) {
        const qsizetype n = qsizetype(std::min<qint64>(m_remaining, size));
        if (!takeBody(data, n))
            return fail();
        m_remaining -= n;
        if (m_remaining == 0) {
            m_state = State::Done;
            // With 10 bytes remaining and 12 fed, 10 are taken and the other 2 only set m_extra.
            m_extra = n < size;
        }
        return m_state;
    }
    return takeBody(data, size) ? m_state : fail(); // until the connection ends
}

// To be called when the connection has ended. That completes a body read until close; an answer
// cut off in its head, its stated length or its chunks fails, and one already done stays done.
HttpResponseReader::State HttpResponseReader::finish() {
    if (m_state == State::Body && m_framing == Framing::UntilClose)
        m_state = State::Done;
    else if (m_state != State::Done)
        fail();
    m_close = true;
    return m_state;
}

} // namespace smsc::gateway
