// Form codecs, the password digest and the four request builders.
#include "core/Clock.h"
#include "core/Error.h"
#include "core/LogSink.h"
#include "core/LogTimeStamp.h"
#include "gateway/FormCodec.h"
#include "gateway/RequestBuilders.h"

#include "support/RecordingLog.h"

#include <gtest/gtest.h>

using namespace smsc;
using namespace smsc::gateway;

namespace {

// Reads the literal as UTF-8 whatever the locale, so Chinese text and the emoji reach the code
// under test intact.
QString Q(const char* s) {
    return QString::fromUtf8(s);
}

// A fixed moment with a one-digit hour, minute and second: the expected log line shows it as
// 9:05:03, so the hour goes unpadded while minute and second get two digits.
const ManualClock kClock(QDateTime(QDate(2026, 12, 15), QTime(9, 5, 3)));

} // namespace

TEST(FormUrlEncode, Table) {
    struct Case {
        QByteArray in;
        const char* out;
    };
    // A space becomes "+", so a literal plus has to be escaped: "1+1=2" gives "1%2B1%3D2". The
    // escaping works on bytes, which turns one Chinese character into three groups. The row with
    // the zero byte gives its length, because the constructor would otherwise stop at that byte
    // and test an empty input.
    const Case cases[] = {
        {"AZaz09!$'()*-.@_", "AZaz09!$'()*-.@_"},
        {"a b", "a+b"},
        {"1+1=2 & 100%", "1%2B1%3D2+%26+100%25"},
        {"/~\n\x7f", "%2F%7E%0A%7F"},
        {Q("中").toUtf8(), "%E4%B8%AD"},
        {QByteArray("\x00\xff", 2), "%00%FF"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormUrlEncode(c.in).toStdString(), c.out) << c.in.toStdString();
}

TEST(FormUrlDecode, DecodesAndReportsFaultsWithTheirPosition) {
    EXPECT_EQ(FormUrlDecode("a%41+b").toStdString(), "aA b");
    // A doubled percent sign stands for one, so this input is not taken for a cut-off escape.
    EXPECT_EQ(FormUrlDecode("100%%").toStdString(), "100%");
    // Hex digits are accepted in either case, though the encoder writes capitals.
    EXPECT_EQ(FormUrlDecode("%e4%B8%ad"), Q("中").toUtf8());
    EXPECT_EQ(FormUrlDecode(FormUrlEncode(Q("退订 回T [p]%").toUtf8())), Q("退订 回T [p]%").toUtf8());
    struct Fault {
        const char* in;
        const char* message;
    };
    // Positions count from 1 and point at the percent sign: in "abc%4" it is the fourth character,
    // in "x%G1" the second. An escape cut off by the end of the text has another message than one
    // with a wrong digit, and "%1G%41" is reported for its first escape although the later one is
    // valid.
    const Fault faults[] = {
        {"abc%4", "Error decoding URL style (%XX) encoded string at position 4"},
        {"%", "Error decoding URL style (%XX) encoded string at position 1"},
        {"x%G1", "Invalid URL encoded character (%G1) at position 2"},
        {"%1G%41", "Invalid URL encoded character (%1G) at position 1"},
    };
    for (const Fault& f : faults) {
        try {
            FormUrlDecode(f.in);
            // Without this line an input that decodes without an exception would pass the test.
            ADD_FAILURE() << "decoded " << f.in;
        } catch (const Error& e) {
            EXPECT_EQ(e.message().toStdString(), f.message);
        }
    }
}

TEST(Md5HexDigest, UpperCaseOverTheBytes) {
    EXPECT_EQ(Md5HexDigest("").toStdString(), "D41D8CD98F00B204E9800998ECF8427E");
    // The digest is taken over the code page 936 bytes, so another encoding of the same password
    // would give another value. The enterprise request below carries this same digest in lower
    // case.
    EXPECT_EQ(Md5HexDigest(ToGbk(Q("密码"))).toStdString(), "D2293E30F0C964C5F6242486AA8A483C");
}

TEST(ToGbk, RefusesWhatCodePage936CannotHold) {
    EXPECT_EQ(ToGbk(Q("中文")), QByteArray("\xd6\xd0\xce\xc4"));
    // The character is refused with an exception, not replaced, so a text or password cannot
    // change unnoticed.
    EXPECT_THROW(ToGbk(Q("😀")), Error);
}

TEST(Signature, EachDialectTestsItsOwnBracket) {
    const QString sig = Q("【X】");
    struct Case {
        const char* text;
        const char* defaultSigned;
        const char* enterpriseSigned;
    };
    // The default dialect leaves a text alone when it holds the closing bracket, the enterprise
    // dialect when it holds the opening one. So "abc】" is signed only by the enterprise dialect
    // and "【abc" only by the default one, while "【X】abc" holds both and stays as it is in each.
    const Case cases[] = {
        {"abc", "abc【X】", "abc【X】"},  {"【X】abc", "【X】abc", "【X】abc"},
        {"abc】", "abc】", "abc】【X】"}, {"【abc", "【abc【X】", "【abc"},
        {"", "【X】", "【X】"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SignDefault(Q(c.text), sig), Q(c.defaultSigned)) << c.text;
        EXPECT_EQ(SignEnterprise(Q(c.text), sig), Q(c.enterpriseSigned)) << c.text;
    }
    // An empty signature adds nothing, even though the text has no bracket.
    EXPECT_EQ(SignDefault(Q("abc"), QString()), Q("abc"));
}

TEST(BuildDefaultSendRequest, ParametersInOrderAndTheLogLine) {
    test::RecordingLog log;
    const QByteArray request =
        BuildDefaultSendRequest(Q("http://gw.example/sms/send"), Q("us er&x=1"), Q("p&w=d"), Q("9"),
                                Q("13800000000"), Q("a b+c%d@e*f"), Q("【X】"), &log, kClock.now());
    // Only the content is form-encoded, and that after the signature was added, so the brackets of
    // 【X】 appear as escapes. The address, name, password and number go out as given, and the
    // parameters without a value are still present.
    EXPECT_EQ(request.toStdString(),
              "http://gw.example/sms/send?username=us er&x=1&password=p&w=d&mobile=13800000000"
              "&content=a+b%2Bc%25d@e*f%E3%80%90X%E3%80%91&dstime=&productid=9&xh=");
    ASSERT_EQ(log.lines.size(), 1);
    // The log gets the signed text before encoding, readable as the recipient will see it.
    EXPECT_EQ(log.lines[0], Q("13800000000(2026/12/15 9:05:03)提交内容：a b+c%d@e*f【X】"));

    // The packed form writes nothing; an address with its own "?" keeps it.
    const QByteArray packed =
        BuildDefaultSendRequest(Q("gw/send?v=2"), Q("u"), Q("p"), Q("400001"), Q("13800000000,13800000001"),
                                Q("t】"), Q("【X】"), nullptr, kClock.now());
    // The closing bracket in "t】" counts as a signature, so 【X】 is not added.
    EXPECT_EQ(packed.toStdString(), "gw/"
                                    "send?v=2?username=u&password=p&mobile=13800000000,13800000001&content=t%"
                                    "E3%80%91&dstime=&productid=400001&xh=");
    EXPECT_EQ(log.lines.size(), 1);
}

TEST(BuildEnterpriseSendRequest, DigestIdPairAndContent) {
    // An ID without a semicolon leaves subPort empty, and an empty password is still digested. The
    // closing bracket alone does not count as a signature here, so 【X】 follows it.
    EXPECT_EQ(
        BuildEnterpriseSendRequest(Q("http://gw/ent/send"), Q("admin"), Q(""), Q("10001"), Q("13800000000"),
                                   Q("abc】"), Q("【X】"))
            .toStdString(),
        "http://gw/ent/send?enterpriseID=10001&loginName=admin&password=d47674ac2c7e54972b55dccb0338e717"
        "&mobiles=13800000000&subPort=&content=abc%E3%80%91%E3%80%90X%E3%80%91");
    // The ID is split at its first semicolon only: "a;b;c" gives the enterprise ID "a" and the
    // subPort "b;c". The text already has an opening bracket, so 【Y】 is left out.
    EXPECT_EQ(
        BuildEnterpriseSendRequest(Q("gw"), Q("a b"), Q("密码"), Q("a;b;c"), Q("1,2"), Q("【X】hi"),
                                   Q("【Y】"))
            .toStdString(),
        "gw?enterpriseID=a&loginName=a b&password=d2f0a637706a4ff67f6a21ed070aa25c&mobiles=1,2&subPort=b;c"
        "&content=%E3%80%90X%E3%80%91hi");
    // The enterprise ID travels in code page 936.
    EXPECT_EQ(
        BuildEnterpriseSendRequest(Q("gw"), Q("l"), Q("p"), Q("中;1"), Q("1"), Q("t"), Q("")).mid(0, 17),
        QByteArray("gw?enterpriseID=\xd6"));
    // A password that code page 936 cannot hold has no digest to send, so the builder throws and
    // no request is made.
    EXPECT_THROW(BuildEnterpriseSendRequest(Q("gw"), Q("l"), Q("p😀"), Q("1"), Q("1"), Q("t"), Q("")), Error);
}

TEST(InboxRequests, BothDialects) {
    EXPECT_EQ(BuildDefaultInboxRequest(Q("http://gw/sms/inbox"), Q("demo"), Q("p=1")).toStdString(),
              "http://gw/sms/inbox?username=demo&password=p=1");
    // The part of the ID after the semicolon is dropped, as the inbox request has no subPort.
    EXPECT_EQ(
        BuildEnterpriseInboxRequest(Q("http://gw/ent/inbox"), Q("admin"), Q("ent123"), Q("10001;88"))
            .toStdString(),
        "http://gw/ent/inbox?enterpriseID=10001&loginName=admin&password=bfb9896faf4b03897bac17c91ca394e1");
    // An empty ID keeps its parameter, with nothing after the equals sign.
    EXPECT_EQ(BuildEnterpriseInboxRequest(Q("gw"), Q("admin"), Q("ent123"), Q("")).toStdString(),
              "gw?enterpriseID=&loginName=admin&password=bfb9896faf4b03897bac17c91ca394e1");
}

TEST(LogTimeStamp, LeavesOutTheTimeAtMidnight) {
    EXPECT_EQ(LogTimeStamp(QDateTime(QDate(2026, 1, 2), QTime(21, 59, 59))), Q("2026/1/2 21:59:59"));
    EXPECT_EQ(LogTimeStamp(QDateTime(QDate(2026, 1, 2), QTime(0, 0, 0))), Q("2026/1/2"));
    // One second past midnight is enough to bring the time back, with a single 0 for the hour.
    EXPECT_EQ(LogTimeStamp(QDateTime(QDate(2026, 1, 2), QTime(0, 0, 1))), Q("2026/1/2 0:00:01"));
    // Written by hand; what Qt's formatter writes for the same moments.
    for (const QDateTime& when :
         {QDateTime(QDate(2026, 12, 31), QTime(9, 5, 7)), QDateTime(QDate(999, 3, 4), QTime(23, 0, 0)),
          QDateTime(QDate(5, 1, 1), QTime(0, 0, 0)), QDateTime(QDate(-44, 3, 15), QTime(12, 0, 0)),
          QDateTime()}) {
        // Qt's formats know no midnight rule, so the expected text chooses the format itself. The
        // null QDateTime has an invalid time, which is not equal to midnight; it takes the second
        // branch, where date and time are both empty and only the space remains.
        const QString qt = when.time() == QTime(0, 0) ? when.date().toString(Q("yyyy/M/d"))
                                                      : when.date().toString(Q("yyyy/M/d")) + u' ' +
                                                            when.time().toString(Q("H:mm:ss"));
        EXPECT_EQ(LogTimeStamp(when), qt) << when.toString(Qt::ISODate).toStdString();
    }
}
