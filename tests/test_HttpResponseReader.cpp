// The HTTP answer reader, fed every framing case whole and one byte at a time.
#include "gateway/HttpResponseReader.h"

#include <gtest/gtest.h>

using smsc::gateway::HttpResponseReader;
using State = HttpResponseReader::State;

namespace {

// One answer and what the reader must report once it has been fed. A status of 0 stands for an
// answer whose head was never accepted, and the test derives the expected answered() from it.
struct Case {
    const char* name;
    QByteArray bytes;
    bool connectionEnds; // the peer closes after the bytes
    State state;
    int status;
    QByteArray body;
    bool reusable;
    bool tooLong = false;
};

// The reader's limit on the body, in bytes, small enough to cross inside a row. Chunk size 10 is
// hexadecimal, so that chunk fills the 16 bytes exactly and the next chunk's single byte goes past
// them.
constexpr qint64 kLimit = 16;

// Only the status line: each row adds its own headers and the empty line that ends the head. It
// must stay above kCases, because both are built at run time in the order they are defined.
const QByteArray kOk = "HTTP/1.1 200 OK\r\n";

// Rows come in near pairs, so that one difference decides the result. The same bytes without a
// length are Done if the connection ends and still Body if it does not. In the row with an
// extension, "2;x=y" gives two bytes and "A" ten, so the body has 12 and the trailer adds none.
const Case kCases[] = {
    {"length", kOk + "Content-Length: 5\r\n\r\n1,234", false, State::Done, 200, "1,234", true},
    {"length, bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\n-1", false, State::Done, 200, "-1",
     true},
    {"empty body", kOk + "Content-Length: 0\r\n\r\n", false, State::Done, 200, "", true},
    {"chunks with extension and trailer",
     kOk + "Transfer-Encoding: chunked\r\n\r\n2;x=y\r\n1,\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n", false,
     State::Done, 200, "1,0123456789", true},
    {"until the connection ends", kOk + "\r\n1,99", true, State::Done, 200, "1,99", false},
    {"until the end, not ended yet", kOk + "\r\n1,99", false, State::Body, 200, "1,99", false},
    {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n1", false, State::Done, 200, "1", false},
    {"HTTP/1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\n1", false,
     State::Done, 200, "1", true},
    {"close asked", kOk + "Connection: close\r\nContent-Length: 1\r\n\r\n1", false, State::Done, 200, "1",
     false},
    {"interim answer skipped", "HTTP/1.1 100 Continue\r\n\r\n" + kOk + "Content-Length: 1\r\n\r\n1", false,
     State::Done, 200, "1", true},
    {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, State::Done, 204, "", true},
    {"redirection", "HTTP/1.1 307 Temporary Redirect\r\nLocation: /a\r\nContent-Length: 0\r\n\r\n", false,
     State::Done, 307, "", true},
    {"bytes after the answer", kOk + "Content-Length: 1\r\n\r\n12", false, State::Done, 200, "1", false},
    {"body cut short", kOk + "Content-Length: 9\r\n\r\n1,2", true, State::Failed, 200, "1,2", false},
    {"chunks cut short", kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\n1,", true, State::Failed, 200, "1,",
     false},
    {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", true, State::Failed, 0, "", false},
    {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, State::Failed, 0, "", false},
    {"contradicting lengths", kOk + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n12", false, State::Failed,
     200, "", false},
    {"unreadable length", kOk + "Content-Length: -1\r\n\r\n", false, State::Failed, 200, "", false},
    {"unreadable chunk size", kOk + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false, State::Failed, 200, "",
     false},
    {"chunk longer than its size", kOk + "Transfer-Encoding: chunked\r\n\r\n1\r\n12\r\n0\r\n\r\n", false,
     State::Failed, 200, "1", false},
    {"announced past the limit", kOk + "Content-Length: 17\r\n\r\n", false, State::Failed, 200, "", false,
     true},
    {"chunks past the limit", kOk + "Transfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nx\r\n",
     false, State::Failed, 200, "0123456789abcdef", false, true},
    {"running past the limit", kOk + "\r\n0123456789abcdefg", false, State::Failed, 200, "", false, true},
};

} // namespace

TEST(HttpResponseReader, EveryFramingWholeAndByteByByte) {
    for (const Case& c : kCases) {
        // A step of the full size makes a single feed, and a step of 1 cuts the answer at every
        // possible place. The expectations are the same for both, so no result may depend on where
        // the bytes were split.
        for (const qsizetype step : {c.bytes.size(), qsizetype(1)}) {
            SCOPED_TRACE(std::string(c.name) + (step == 1 ? ", byte by byte" : ", whole"));
            HttpResponseReader reader(kLimit);
            // Feeding goes on after the reader is Done or Failed. With "bytes after the answer"
            // and a step of 1, the extra "2" arrives in a feed of its own after the body is
            // complete, and must still make the connection unfit for reuse.
            for (qsizetype at = 0; at < c.bytes.size(); at += step)
                reader.feed(c.bytes.constData() + at, std::min(step, c.bytes.size() - at));
            if (c.connectionEnds)
                reader.finish();
            EXPECT_EQ(reader.state(), c.state);
            EXPECT_EQ(reader.status(), c.status);
            // The row "head cut short" expects 0 although its status line with 200 arrived whole.
            EXPECT_EQ(reader.answered(), c.status != 0);
            // A failed row with an empty expected body leaves the body unchecked, since what was
            // gathered before the failure may depend on the step.
            if (c.state == State::Done || !c.body.isEmpty()) {
                EXPECT_EQ(reader.body(), c.body);
            }
            EXPECT_EQ(reader.reusable(), c.reusable);
            EXPECT_EQ(reader.tooLong(), c.tooLong);
        }
    }
}

// The header arrives in capitals with two spaces before its value and one after: the lookup
// ignores case and the value comes back trimmed. A header that was not sent reads as empty.
TEST(HttpResponseReader, HeadersAreFoundWhateverTheirCase) {
    HttpResponseReader reader(kLimit);
    const QByteArray bytes = "HTTP/1.1 302 Found\r\nLOCATION:  /next?a=1 \r\ncontent-length: 0\r\n\r\n";
    reader.feed(bytes.constData(), bytes.size());
    EXPECT_EQ(reader.header("Location"), QByteArray("/next?a=1"));
    EXPECT_TRUE(reader.header("Set-Cookie").isEmpty());
}
