/*
 * Turns a gateway's raw reply into an outcome the program can show and store. InterpretSendReply
 * branches on the dialect: the enterprise reply is XML read by ParseEnterpriseReply, the other is
 * plain text of the form "code,id". Either way ReadCode makes the code a number, the dialect's
 * table gives its message, and IsAccountCode says whether the account was refused. An empty
 * message from a table is the sign of success, so the tables decide acceptance as well as wording.
 * No state is kept between calls.
 */
#include "gateway/ReplyInterpreter.h"

#include "core/Error.h"

#include <climits>
#include <pugixml.hpp>

namespace smsc::gateway {

namespace {

// Looks at direct children only and returns the first match; without one, the null node it returns
// tests false.
pugi::xml_node ChildIgnoringCase(const pugi::xml_node& parent, const char* name) {
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element && qstricmp(child.name(), name) == 0)
            return child;
    }
    return {};
}

// Takes the element's own first text only: text nested in a child element is not collected, and an
// element without text gives an empty string.
QString TextOf(const pugi::xml_node& element) {
    return QString::fromUtf8(element.child_value());
}

} // namespace

QString SubmitFailedMessage() {
    return QStringLiteral("提交失败，请检查网络是否可以上网");
}

int ReadCode(const QString& text, int defaultCode) {
    qsizetype i = 0;
    // Only spaces are skipped, not tabs or line breaks, so "1\n" fails the digit check below and
    // gives the default.
    while (i < text.size() && text[i] == QLatin1Char(' '))
        ++i;
    const QString rest = text.mid(i);
    if (rest.isEmpty())
        return defaultCode;
    qsizetype digitsFrom = (rest[0] == QLatin1Char('+') || rest[0] == QLatin1Char('-')) ? 1 : 0;
    if (digitsFrom >= rest.size())
        return defaultCode;
    // Checked character by character, so "12 " and "1a" give the default whatever toInt itself
    // would tolerate.
    for (qsizetype j = digitsFrom; j < rest.size(); ++j)
        if (rest[j] < QLatin1Char('0') || rest[j] > QLatin1Char('9'))
            return defaultCode;
    bool ok = false;
    const int code = rest.toInt(&ok, 10);
    // Digits alone may still overflow: "2147483648" passes the loop but does not fit an int, so
    // the default is returned.
    return ok ? code : defaultCode;
}

// Codes 1 and 5 give the empty message that SendOutcome::accepted looks for. A code added here
// with an empty text would count as a success whenever an id comes with it.
QString DefaultGatewayMessage(int code, const QString& codeText) {
    switch (code) {
    case -5:
        return SubmitFailedMessage();
    case -1:
        return QStringLiteral("用户名或者密码不正确");
    case 0:
        return QStringLiteral("发送短信失败");
    case 1:
        return QString();
    case 2:
        return QStringLiteral("余额不够");
    case 3:
        return QStringLiteral("扣费失败（请联系客服）");
    case 5:
        return QString();
    case 6:
        return QStringLiteral("有效号码为空");
    case 7:
        return QStringLiteral("短信内容为空");
    case 8:
        return QStringLiteral("无签名，格式：【签名】");
    case 9:
        return QStringLiteral("没有Url提交权限");
    case 10:
        return QStringLiteral("发送号码过多,最多支持200个号码");
    case 11:
        return QStringLiteral("产品ID异常");
    case 12:
        return QStringLiteral("参数异常");
    case 13:
        return QStringLiteral("12小时重复提交");
    case 14:
        return QStringLiteral("用户名或密码不正确,产品余额为0,禁止提交,联系客服");
    case 15:
        return QStringLiteral("Ip验证失败");
    case 19:
        return QStringLiteral("短信内容过长，最多支持500个");
    case 20:
        return QStringLiteral("定时时间不正确：格式：20130202120212(14位数字)");
    default:
        return codeText;
    }
}

// Only 0 is a success here. The numbers do not carry over from the other table: 1 is a success
// there and a wrong password here.
QString EnterpriseGatewayMessage(int code, const QString& codeText) {
    switch (code) {
    case 0:
        return QString();
    case 1:
        return QStringLiteral("登录密码错误");
    case 2:
        return QStringLiteral("企业ID或登录名错误");
    case 3:
        return QStringLiteral("余额不足");
    case 4:
        return QStringLiteral("用户归属服务器错误");
    case 5:
        return QStringLiteral("帐户停用或不存在");
    case 6:
        return QStringLiteral("内容为空");
    case 7:
        return QStringLiteral("号码为空");
    case 8:
        return QStringLiteral("号码超过最大限制数");
    case 9:
        return QStringLiteral("内容包含关键字");
    case 10:
        return QStringLiteral("时间格式错误");
    case 11:
        return QStringLiteral("非法操作导致ip被锁");
    case 12:
        return QStringLiteral("访问过快");
    case 13:
        return QStringLiteral("批量一对一参数格式错误");
    case 14:
        return QStringLiteral("批量一对一出现重复信息(号码，内容同时重复)");
    case 15:
        return QStringLiteral("签名未报备");
    case 16:
        return QStringLiteral("单位时间内该号码超过最大发送限制");
    case 17:
        return QStringLiteral("签名必须在【4，10】字符间");
    case 18:
        return QStringLiteral("内容涉嫌营销内容");
    case 99:
        return QStringLiteral("系统内部错误");
    default:
        return codeText;
    }
}

EnterpriseReply ParseEnterpriseReply(const QByteArray& reply) {
    EnterpriseReply parsed;
    // A body without this word, such as an empty one, gives empty fields instead of a parse error.
    if (!reply.contains("Response"))
        return parsed;
    pugi::xml_document document;
    const pugi::xml_parse_result result = document.load_buffer(reply.constData(), size_t(reply.size()));
    // Text that parses but holds no root element is not an error: it falls through to the empty
    // reply below.
    if (!result && result.status != pugi::status_no_document_element)
        throw Error(QStringLiteral("XML parse error: %1 at offset %2")
                        .arg(QString::fromUtf8(result.description()))
                        .arg(result.offset));
    const pugi::xml_node root = document.document_element();
    if (!root)
        return parsed;
    const pugi::xml_node resultNode = ChildIgnoringCase(root, "Result");
    if (!resultNode)
        return parsed; // SmsId is not looked for without a Result
    parsed.result = TextOf(resultNode);
    if (reply.contains("SmsId")) {
        if (const pugi::xml_node id = ChildIgnoringCase(root, "SmsId"))
            parsed.messageId = TextOf(id);
    }
    return parsed;
}

bool IsAccountCode(gateway::GatewayDialect dialect, int code) {
    // The user name or password, the balance or its charging, the account's rights and address:
    // the same for every message. Codes about a number, a text, a product id or the rate are not.
    if (dialect == gateway::GatewayDialect::EnterpriseGateway)
        return code == 1 || code == 2 || code == 3 || code == 4 || code == 5 || code == 11;
    // Codes 1 and 5 stay out because their message is empty, and -5 because InterpretSendReply
    // uses it for a reply it cannot read, which says nothing of the account.
    return code == -1 || code == 2 || code == 3 || code == 9 || code == 14 || code == 15;
}

QString InboxAccountRefusal(gateway::GatewayDialect dialect, const QByteArray& reply) {
    // The whole trimmed reply must be "-1"; one that merely starts with it is not taken for a
    // refusal.
    if (dialect != gateway::GatewayDialect::EnterpriseGateway)
        return reply.trimmed() == "-1" ? QStringLiteral("用户名或密码错误") : QString();
    try {
        const QString result = ParseEnterpriseReply(reply).result;
        // The default is 0, which is no account code, so a missing or unreadable Result gives no
        // refusal.
        const int code = ReadCode(result, 0);
        return IsAccountCode(dialect, code) ? EnterpriseGatewayMessage(code, result) : QString();
    } catch (const std::exception&) {
        return {}; // not readable: the reader says so
    }
}

namespace {
// "访问过快": the enterprise gateway asks for fewer requests.
constexpr int kEnterpriseTooFast = 12;
} // namespace

SendOutcome InterpretSendReply(gateway::GatewayDialect dialect, const QByteArray& reply) {
    SendOutcome outcome;
    if (dialect == gateway::GatewayDialect::EnterpriseGateway) {
        const EnterpriseReply parsed = ParseEnterpriseReply(reply);
        // The default must not be 0: a reply without a readable Result would then get the empty
        // message of a success.
        const int code = ReadCode(parsed.result, 1);
        outcome.messageId = parsed.messageId;
        outcome.message = EnterpriseGatewayMessage(code, parsed.result);
        // Only a result the gateway gave speaks of the account: the default code 1 of a reply
        // without one (an empty body, a front's error page) says nothing of the password.
        constexpr int kNoResult = INT_MIN;
        // Read a second time with a default that no table uses, to tell a real 1 from the fallback
        // 1: an empty result gives INT_MIN here and leaves the flag false, while "1" sets it.
        outcome.accountRefused = ReadCode(parsed.result, kNoResult) != kNoResult && IsAccountCode(dialect, code);
        outcome.tooFast = code == kEnterpriseTooFast;
        return outcome;
    }
    const QString text = QString::fromUtf8(reply);
    // "1,789" gives code 1, an empty message and the id "789", so it is accepted; a bare "1" has
    // no id and is not. Further commas stay in the id.
    const qsizetype comma = text.indexOf(QLatin1Char(','));
    const QString codeText = comma < 0 ? text : text.left(comma);
    // An unreadable code becomes -5, so an error page shows the general failure message instead of
    // its own text.
    const int code = ReadCode(codeText, -5);
    outcome.messageId = comma < 0 ? QString() : text.mid(comma + 1);
    outcome.message = DefaultGatewayMessage(code, codeText);
    outcome.accountRefused = IsAccountCode(dialect, code);
    return outcome;
}

SendOutcome FitToColumn(const SendOutcome& outcome, int limit) {
    if (outcome.accepted() || limit <= 0 || outcome.message.size() <= limit)
        return outcome;
    // The replacement has no id and leaves accountRefused and tooFast at false, so read those
    // flags from the original outcome.
    return SendOutcome{QStringLiteral("网关回复过长(%1个字符)，超过发送状态栏的%2个字符")
                           .arg(outcome.message.size())
                           .arg(limit),
                       QString()};
}

QString ShortenedMessageId(const QString& messageId, int limit) {
    if (limit <= 0 || messageId.size() <= limit)
        return messageId;
    // One place is given up for the ellipsis: with limit 5, "1234567" becomes "1234…", exactly 5
    // characters. With limit 1 only the ellipsis is left.
    return messageId.left(limit - 1) + QChar(0x2026);
}

} // namespace smsc::gateway
