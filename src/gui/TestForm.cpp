#include "gui/TestForm.h"

#include "core/ApplicationTitle.h"
#include "core/Clock.h"
#include "gateway/HttpSubmitter.h"
#include "gateway/ReplyInterpreter.h"
#include "gateway/RequestBuilders.h"
#include "gui/Appearance.h"
#include "gui/ErrorHandling.h"
#include "gui/MessageBoxes.h"
#include "store/DataSet.h"
#include "store/DbOperations.h"
#include "store/SqlDialect.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>

namespace smsc::gui {

TTestForm::TTestForm(Dependencies dependencies, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_deps(dependencies) {
    setObjectName(QStringLiteral("TestForm"));
    setWindowTitle(QStringLiteral("测试短信"));
    setFont(WindowFont());
    setFixedSize(378, 284);
    setModal(false);

    Label1 = new QLabel(QStringLiteral("手机号码："), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->move(13, 8);
    // Empty: a real-looking number there would make a paid message of a click by accident.
    edPhone = new QLineEdit(this);
    edPhone->setObjectName(QStringLiteral("edPhone"));
    edPhone->setPlaceholderText(QStringLiteral("接收测试短信的手机号码"));
    edPhone->setGeometry(13, 24, 352, 20);
    Label2 = new QLabel(QStringLiteral("短信内容："), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->move(13, 48);
    Memo = new QPlainTextEdit(QStringLiteral("Vantelo测试短信！"), this);
    Memo->setObjectName(QStringLiteral("Memo"));
    Memo->setGeometry(13, 64, 352, 140);
    Memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The last request, password masked: shown apart from the text, so that it is never sent.
    Label3 = new QLabel(QStringLiteral("上次请求："), this);
    Label3->setObjectName(QStringLiteral("Label3"));
    Label3->move(13, 208);
    edRequest = new QLineEdit(this);
    edRequest->setObjectName(QStringLiteral("edRequest"));
    edRequest->setGeometry(13, 224, 352, 20);
    edRequest->setReadOnly(true);
    Button1 = new QPushButton(QStringLiteral("确定"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(280, 256, 81, 25);
    Button1->setAutoDefault(false);
    connect(Button1, &QPushButton::clicked, this, m_deps.errors.guard([this] { Button1Click(); }));
}

QString TTestForm::MaskedRequest(const QByteArray& request, const QString& password) {
    static const QString kMask = QStringLiteral("******");
    QString text = QString::fromUtf8(request);
    if (!password.isEmpty()) {
        const QStringList forms{password, QString::fromLatin1(password.toUtf8().toPercentEncoding()),
                                QString::fromLatin1(gateway::PasswordDigest(password))};
        for (const QString& form : forms)
            text.replace(form, kMask);
    }
    // scheme://user:secret@host
    static const QRegularExpression userInfo(QStringLiteral("(://[^/?#@:]*:)[^/?#@]*@"));
    text.replace(userInfo, QStringLiteral("\\1") + kMask + QLatin1Char('@'));
    static const QRegularExpression parameter(QStringLiteral("((?:^|[?&])password=)[^&]*"),
                                              QRegularExpression::CaseInsensitiveOption);
    text.replace(parameter, QStringLiteral("\\1") + kMask);
    return text;
}

QString TTestForm::ReplyMeaning(const QByteArray& reply) {
    const gateway::SendOutcome outcome =
        gateway::InterpretSendReply(gateway::GatewayDialect::DefaultGateway, reply);
    return outcome.accepted() ? QStringLiteral("网关已接受，短信ID：") + outcome.messageId : outcome.message;
}

void TTestForm::Button1Click() {
    if (m_waiting)
        return;
    store::DataSet& company = m_deps.ADOCompany;
    try {
        m_deps.db.OpenDataSet(company, m_deps.db.dialect().testAccountQuery());
    } catch (const std::exception&) {
        return; // no connection to be had: the click ends without a message
    }
    // A closed dataset (the query failed) raises here, and the error box tells why.
    const bool noRow = company.isOpen() && company.isEmpty();
    QStringList fields;
    if (!noRow) {
        for (const char* name : {"QQ", "LoginCode", "LoginName", "CtryCity", "userCode"})
            fields << company.text(0, QLatin1String(name));
    }
    if (noRow || fields.contains(QString())) {
        m_deps.boxes.show(this, MessageBoxes::Icon::Information, ApplicationTitle(),
                          QStringLiteral("没有为公司配置发送端口！"));
        return;
    }

    QString content = Memo->toPlainText();
    content.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    const QByteArray request =
        gateway::BuildDefaultSendRequest(fields[0], fields[1], fields[2], fields[3], edPhone->text(), content,
                                         fields[4], &m_deps.log, m_deps.clock.now());
    m_waiting = true;
    Button1->setEnabled(false);
    m_request = m_deps.http.Start(
        request, [this, shown = MaskedRequest(request, fields[2])](const gateway::HttpExchange& exchange) {
            m_deps.errors.run([&] { answered(exchange.body, shown); });
        });
}

void TTestForm::answered(const QByteArray& reply, const QString& shownRequest) {
    m_request = 0;
    m_waiting = false;
    Button1->setEnabled(true);
    edRequest->setText(shownRequest);
    edRequest->setCursorPosition(0);
    m_deps.boxes.show(this, MessageBoxes::Icon::Information, ApplicationTitle(),
                      QString::fromUtf8(reply) + QLatin1Char('\n') + ReplyMeaning(reply));
}

TTestForm::~TTestForm() {
    if (m_request != 0)
        m_deps.http.Abandon(m_request); // its answer has no dialog to go to
}

} // namespace smsc::gui
