#include "core/Error.h"
#include "gateway/ReplyInterpreter.h"

#include <gtest/gtest.h>

using namespace smsc;
using namespace smsc::gateway;
using gateway::GatewayDialect;

namespace {

QString Q(const char* s) {
    return QString::fromUtf8(s);
}

struct Case {
    QByteArray reply;
    const char* message;
    const char* messageId;
    bool accepted;
};

void Check(GatewayDialect dialect, const Case& c) {
    const SendOutcome outcome = InterpretSendReply(dialect, c.reply);
    EXPECT_EQ(outcome.message, Q(c.message)) << c.reply.toStdString();
    EXPECT_EQ(outcome.messageId, Q(c.messageId)) << c.reply.toStdString();
    EXPECT_EQ(outcome.accepted(), c.accepted) << c.reply.toStdString();
}

} // namespace

TEST(InterpretSendReply, DefaultGateway) {
    const Case cases[] = {
        {"1,abc", "", "abc", true},
        {"5,abc", "", "abc", true},
        {"1", "", "", false},
        {"1,", "", "", false},
        {"0,abc", "发送短信失败", "abc", false},
        {"16,abc", "16", "abc", false},
        {"1,12,34", "", "12,34", true},
        {"abc", "提交失败，请检查网络是否可以上网", "", false},
        {"", "提交失败，请检查网络是否可以上网", "", false},
        {"-1", "用户名或者密码不正确", "", false},
        {"-4", "-4", "", false},
        {" 2,x", "余额不够", "x", false},
        {"2 ,x", "提交失败，请检查网络是否可以上网", "x", false},
        {"+10", "发送号码过多,最多支持200个号码", "", false},
        {"99999999999", "提交失败，请检查网络是否可以上网", "", false},
        {"20", "定时时间不正确：格式：20130202120212(14位数字)", "", false},
    };
    for (const Case& c : cases)
        Check(GatewayDialect::DefaultGateway, c);
}

TEST(InterpretSendReply, DefaultGatewayTableIsComplete) {
    const std::pair<int, const char*> table[] = {
        {3, "扣费失败（请联系客服）"},
        {6, "有效号码为空"},
        {7, "短信内容为空"},
        {8, "无签名，格式：【签名】"},
        {9, "没有Url提交权限"},
        {11, "产品ID异常"},
        {12, "参数异常"},
        {13, "12小时重复提交"},
        {14, "用户名或密码不正确,产品余额为0,禁止提交,联系客服"},
        {15, "Ip验证失败"},
        {19, "短信内容过长，最多支持500个"},
        {4, "4"},
        {17, "17"},
        {21, "21"},
    };
    for (const auto& [code, message] : table)
        EXPECT_EQ(DefaultGatewayMessage(code, QString::number(code)), Q(message)) << code;
}

TEST(InterpretSendReply, EnterpriseGateway) {
    const Case cases[] = {
        {"<Response><Result>0</Result><SmsId>abc</SmsId></Response>", "", "abc", true},
        {"<?xml version=\"1.0\"?><Response><Result>0</Result></Response>", "", "", false},
        {"<Response><Result>3</Result></Response>", "余额不足", "", false},
        {"<Response><Result>42</Result></Response>", "42", "", false},
        {"<Response><RESULT>0</RESULT><SmsId>9</SmsId></Response>", "", "9", true},
        {"<Response><Result>0</Result><SMSID>9</SMSID><!--SmsId--></Response>", "", "9", true},
        {"<Response><Result>0</Result><smsid>9</smsid></Response>", "", "",
         false}, // raw test is case-sensitive
        {"<response><result>0</result></response>", "登录密码错误", "", false},
        {"", "登录密码错误", "", false},
        {"<Response><SmsId>abc</SmsId></Response>", "登录密码错误", "", false},
        {"<Response><Result>abc</Result></Response>", "登录密码错误", "", false},
        {"<Other><Result>15</Result><Deep><SmsId>x</SmsId></Deep></Other><!--Response-->", "签名未报备", "",
         false},
        {"<Response><Result>99</Result></Response>", "系统内部错误", "", false},
        {"<Response><Result>-3</Result></Response>", "-3", "", false},
    };
    for (const Case& c : cases)
        Check(GatewayDialect::EnterpriseGateway, c);
}

TEST(InterpretSendReply, EnterpriseTableIsComplete) {
    const char* messages[] = {"",
                              "登录密码错误",
                              "企业ID或登录名错误",
                              "余额不足",
                              "用户归属服务器错误",
                              "帐户停用或不存在",
                              "内容为空",
                              "号码为空",
                              "号码超过最大限制数",
                              "内容包含关键字",
                              "时间格式错误",
                              "非法操作导致ip被锁",
                              "访问过快",
                              "批量一对一参数格式错误",
                              "批量一对一出现重复信息(号码，内容同时重复)",
                              "签名未报备",
                              "单位时间内该号码超过最大发送限制",
                              "签名必须在【4，10】字符间",
                              "内容涉嫌营销内容"};
    for (int code = 0; code <= 18; ++code)
        EXPECT_EQ(EnterpriseGatewayMessage(code, QString::number(code)), Q(messages[code])) << code;
    EXPECT_EQ(EnterpriseGatewayMessage(19, Q("19")), Q("19"));
    EXPECT_EQ(EnterpriseGatewayMessage(100, Q("100")), Q("100"));
}

TEST(InterpretSendReply, MalformedEnterpriseReplyRaises) {
    EXPECT_THROW(
        InterpretSendReply(GatewayDialect::EnterpriseGateway, "<Response><Result>0</Result><SmsId>1</Sms"),
        Error);
    // Without "Response" the parser is never asked.
    const SendOutcome outcome = InterpretSendReply(GatewayDialect::EnterpriseGateway, "<broken");
    EXPECT_EQ(outcome.message, Q("登录密码错误"));
}

TEST(ReplyInterpreter, AnAcceptanceStaysOneWhateverItsIdLength) {
    const QString id255(255, QLatin1Char('7'));
    const QString id300(300, QLatin1Char('7'));
    // The acceptance is kept whole; only the stored id is shortened, with a mark.
    EXPECT_TRUE(FitToColumn(SendOutcome{QString(), id300}, 255).accepted());
    EXPECT_EQ(FitToColumn(SendOutcome{QString(), id300}, 255).messageId, id300);
    EXPECT_EQ(ShortenedMessageId(id255, 255), id255);
    EXPECT_EQ(ShortenedMessageId(id300, 0), id300) << "no limit";
    EXPECT_EQ(ShortenedMessageId(id300, 255), QString(254, QLatin1Char('7')) + QString::fromUtf8("…"));
    // A refusal text too long for the column becomes a refusal that says so.
    const QString text256(256, QChar(0x77ED));
    EXPECT_EQ(FitToColumn(SendOutcome{text256, QString()}, 255).message,
              QStringLiteral("网关回复过长(256个字符)，超过发送状态栏的255个字符"));
    EXPECT_EQ(FitToColumn(SendOutcome{QStringLiteral("短"), QString()}, 255).message, QStringLiteral("短"));
}

// Refusals of the account (every message would meet them) against refusals of one message, in
// both dialects, for a submission and for an inbox fetch.
TEST(InterpretSendReply, RefusalsOfTheAccountAreToldApart) {
    const auto enterprise = [](int code) {
        return QByteArray("<Response><Result>") + QByteArray::number(code) + "</Result></Response>";
    };
    const struct {
        GatewayDialect dialect;
        QByteArray reply;
        bool account;
    } cases[] = {
        {GatewayDialect::DefaultGateway, "-1", true},      {GatewayDialect::DefaultGateway, "2", true},
        {GatewayDialect::DefaultGateway, "3", true},       {GatewayDialect::DefaultGateway, "9", true},
        {GatewayDialect::DefaultGateway, "14", true},      {GatewayDialect::DefaultGateway, "15", true},
        {GatewayDialect::DefaultGateway, "0,x", false},    {GatewayDialect::DefaultGateway, "6", false},
        {GatewayDialect::DefaultGateway, "11", false},     {GatewayDialect::DefaultGateway, "13", false},
        {GatewayDialect::DefaultGateway, "1,abc", false},  {GatewayDialect::DefaultGateway, "garbage", false},
        {GatewayDialect::EnterpriseGateway, enterprise(1), true},
        {GatewayDialect::EnterpriseGateway, enterprise(2), true},
        {GatewayDialect::EnterpriseGateway, enterprise(5), true},
        {GatewayDialect::EnterpriseGateway, enterprise(11), true},
        {GatewayDialect::EnterpriseGateway, enterprise(0), false},
        {GatewayDialect::EnterpriseGateway, enterprise(9), false},
        {GatewayDialect::EnterpriseGateway, enterprise(12), false},
        // No result: the message "登录密码错误" as the table has it, but nothing the gateway said of
        // the account (an empty body, a front's error page, a document without Result).
        {GatewayDialect::EnterpriseGateway, "", false},
        {GatewayDialect::EnterpriseGateway, "<html><body>504 Gateway Time-out</body></html>", false},
        {GatewayDialect::EnterpriseGateway, "<Response><SmsId>1</SmsId></Response>", false},
        {GatewayDialect::EnterpriseGateway, "<Response><Result>x</Result></Response>", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InterpretSendReply(c.dialect, c.reply).accountRefused, c.account) << c.reply.toStdString();

    EXPECT_EQ(InboxAccountRefusal(GatewayDialect::DefaultGateway, "-1"), Q("用户名或密码错误"));
    EXPECT_EQ(InboxAccountRefusal(GatewayDialect::DefaultGateway, "-2"), QString());
    EXPECT_EQ(InboxAccountRefusal(GatewayDialect::DefaultGateway, "138[r]-1[r]x[r]y[r]z"), QString());
    EXPECT_EQ(InboxAccountRefusal(GatewayDialect::EnterpriseGateway, enterprise(1)), Q("登录密码错误"));
    EXPECT_EQ(InboxAccountRefusal(GatewayDialect::EnterpriseGateway, enterprise(0)), QString());
    EXPECT_EQ(InboxAccountRefusal(GatewayDialect::EnterpriseGateway, "<broken"), QString());
}
