#pragma once

#include <QDialog>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QStackedWidget;

namespace smsc::gui {

// What the service asks for when the settings file holds no connection string, and what 系统 →
// 数据连接… shows on the string in use: a SQL Server (ODBC through FreeTDS), a PostgreSQL server,
// or a SQLite file. "测试连接" tries the string with the program's own database clients, on a
// thread of its own: the dialog stays live, and 取消 closes it while a server keeps it waiting.
class DataSourceDialog : public QDialog {
    Q_OBJECT
public:
    enum Engine { SqlServer = 0, PostgreSql = 1, Sqlite = 2 };

    explicit DataSourceDialog(QWidget* parent = nullptr);

    // The string the fields describe (with the password as typed); empty when a required field
    // is missing.
    QString connectionString() const;
    // Fills the fields from a connection string (the password stays hidden in its field); a string
    // that cannot be read leaves them as they are and says why below.
    void setConnectionString(const QString& connectionString);
    // Tries to open a connection and read from it; the outcome, for the label below the button.
    static QString TestConnection(const QString& connectionString);
    // "测试连接": "正在测试…" at once, the outcome when the try ends.
    void startTest();
    bool testing() const { return m_testing; }

    // Shows the dialog modally, on the given string when there is one: the connection string on OK,
    // an empty string on Cancel.
    static QString Prompt(QWidget* owner, const QString& current = QString());

    QComboBox* engine;
    QLineEdit* server;
    QSpinBox* port;
    QLineEdit* database;
    QLineEdit* user;
    QLineEdit* password;
    QLineEdit* sqliteFile;
    QPushButton* testButton;
    QLabel* outcome;

private:
    void engineChanged();
    void chooseFile();

    QStackedWidget* m_pages;
    bool m_testing = false;
};

} // namespace smsc::gui
