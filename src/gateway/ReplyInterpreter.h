#pragma once

#include "gateway/GatewayDialect.h"

#include <QByteArray>
#include <QString>

namespace smsc::gateway {

// What a send reply means: an operator message (empty when the gateway accepted) and the
// gateway's message id.
struct SendOutcome {
    QString message;
    QString messageId;
    // The refusal concerns the account (user name, password, balance, rights), not the message:
    // every other message would be refused the same way.
    bool accountRefused = false;
    // The gateway refused the request for coming too fast: nothing to book, it goes again later.
    bool tooFast = false;
    // Accepted only with an empty message and a message id.
    bool accepted() const { return message.isEmpty() && !messageId.isEmpty(); }
};

// The message every failed submission gets, whatever the dialect.
QString SubmitFailedMessage();

// A code text read as a whole number: leading blanks, an optional sign, digits and nothing after.
// Anything else gives the default.
int ReadCode(const QString& text, int defaultCode);

// The message of a code in each dialect's table; a code the table lacks gives its own text.
QString DefaultGatewayMessage(int code, const QString& codeText);
QString EnterpriseGatewayMessage(int code, const QString& codeText);

struct EnterpriseReply {
    QString messageId;
    QString result;
};
// The Result and SmsId children of the reply's root element, names compared ignoring case.
// Raises when a reply containing "Response" is not well-formed XML.
EnterpriseReply ParseEnterpriseReply(const QByteArray& reply);

// Whether a code of each dialect's table refuses the account rather than the message.
bool IsAccountCode(gateway::GatewayDialect dialect, int code);

// The inbox's refusal of the account, in its table's words; empty for any other answer.
QString InboxAccountRefusal(gateway::GatewayDialect dialect, const QByteArray& reply);

// The outcome of a send reply. Raises only while parsing an enterprise reply.
SendOutcome InterpretSendReply(gateway::GatewayDialect dialect, const QByteArray& reply);

// A refusal as the store can keep it: a refusal text longer than the column (limit characters, 0
// for none) becomes a shorter refusal that says so. An acceptance is a fact and stays one: its id
// is shortened only where it is stored (ShortenedMessageId).
SendOutcome FitToColumn(const SendOutcome& outcome, int limit);

// A message id as a column of limit characters (0: no limit) keeps it: whole when it fits, else its
// first limit - 1 characters and "…".
QString ShortenedMessageId(const QString& messageId, int limit);

} // namespace smsc::gateway
