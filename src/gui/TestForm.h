#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace smsc {
class Clock;
class LogSink;
namespace gateway {
class HttpSubmitter;
}
namespace store {
class DataSet;
class DbOperations;
} // namespace store
} // namespace smsc

namespace smsc::gui {

class ErrorHandling;
class MessageBoxes;

// TTestForm: sends one message by hand in the default dialect, whatever the account's supplier,
// and shows the gateway's raw reply with what it means. Writes nothing to the store.
class TTestForm : public QDialog {
    Q_OBJECT
public:
    struct Dependencies {
        store::DbOperations& db;
        store::DataSet& ADOCompany; // shared with the cycles
        gateway::HttpSubmitter& http;
        LogSink& log; // the main window's log, for the builder's line
        const Clock& clock;
        MessageBoxes& boxes;
        ErrorHandling& errors;
    };

    explicit TTestForm(Dependencies dependencies, QWidget* parent = nullptr);
    ~TTestForm() override;

    // Starts the request and returns; the gateway's answer is shown when it comes, the window
    // going on meanwhile. A press while an earlier one still waits does nothing: the button is
    // disabled for the wait, and the handler refuses to start a second request.
    void Button1Click();
    // A request is out and its answer not shown yet.
    bool waiting() const { return m_waiting; }

    // The request as the operator may see it, six asterisks for the secrets wherever they stand:
    // the value of every password parameter (first or not), the password of the address's user
    // information, and the given password itself, as written, percent-encoded or as the enterprise
    // gateway's digest.
    static QString MaskedRequest(const QByteArray& request, const QString& password = QString());
    // What a reply of the default dialect means: the acceptance with its id, or the refusal's text.
    static QString ReplyMeaning(const QByteArray& reply);

    QLabel* Label1;
    QLineEdit* edPhone;
    QLabel* Label2;
    QPlainTextEdit* Memo;
    QLabel* Label3;
    QLineEdit* edRequest;
    QPushButton* Button1;

private:
    // The answer of the request out: shown with what it means, the request line beside it.
    void answered(const QByteArray& reply, const QString& shownRequest);

    Dependencies m_deps;
    bool m_waiting = false;
    quint64 m_request = 0; // the submission out, 0 when none
};

} // namespace smsc::gui
