#pragma once

#include <QDialog>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QStackedWidget;

namespace smsc::gui {

// What the service asks for when the settings file holds no connection string: a SQL Server
// (ODBC through FreeTDS), a PostgreSQL server, or a SQLite file. "测试连接" tries the string with
// the program's own database clients.
class DataSourceDialog : public QDialog {
    Q_OBJECT
public:
    enum Engine { SqlServer = 0, PostgreSql = 1, Sqlite = 2 };

    explicit DataSourceDialog(QWidget* parent = nullptr);

    // The string the fields describe (with the password as typed); empty when a required field
    // is missing.
    QString connectionString() const;
    // Tries to open a connection; the outcome, for the label beside the button.
    QString testConnection() const;

    // Shows the dialog modally: the connection string on OK, an empty string on Cancel.
    static QString Prompt(QWidget* owner);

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
};

} // namespace smsc::gui
