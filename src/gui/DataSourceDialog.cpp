/*
 * Lets the operator describe a database connection, try it and hand it back as one connection
 * string. The engine box decides which page of fields shows and how connectionString() reads them;
 * setConnectionString() goes the other way. A test takes the string on the GUI thread, runs
 * TestConnection on a worker thread and brings the text back through the thread's finished signal,
 * with m_testing marking the time between. Prompt wraps this in one modal call.
 */
#include "gui/DataSourceDialog.h"

#include "store/ConnectionString.h"
#include "store/DataSet.h"
#include "store/DbConnection.h"
#include "store/DbConnectionFactory.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QThread>
#include <QVBoxLayout>
#include <memory>

namespace smsc::gui {

namespace {

constexpr int kLoginTimeoutSeconds = 15;

} // namespace

DataSourceDialog::DataSourceDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("DataSourceDialog"));
    setWindowTitle(QStringLiteral("数据连接属性"));

    engine = new QComboBox(this);
    // The entries must stay in the order of the Engine enum, because the current index is compared
    // with its values.
    engine->addItems({QStringLiteral("SQL Server (ODBC/FreeTDS)"), QStringLiteral("PostgreSQL"),
                      QStringLiteral("SQLite 文件")});

    auto* serverPage = new QWidget(this);
    auto* serverForm = new QFormLayout(serverPage);
    server = new QLineEdit(QStringLiteral("127.0.0.1"), serverPage);
    port = new QSpinBox(serverPage);
    port->setRange(1, 65535);
    // engineChanged does not run for the initial selection, so the port of the first engine is set
    // here.
    port->setValue(1433);
    database = new QLineEdit(serverPage);
    user = new QLineEdit(serverPage);
    password = new QLineEdit(serverPage);
    password->setEchoMode(QLineEdit::Password);
    serverForm->addRow(QStringLiteral("服务器："), server);
    serverForm->addRow(QStringLiteral("端口："), port);
    serverForm->addRow(QStringLiteral("数据库："), database);
    serverForm->addRow(QStringLiteral("用户名："), user);
    serverForm->addRow(QStringLiteral("密码："), password);

    auto* filePage = new QWidget(this);
    auto* fileRow = new QHBoxLayout(filePage);
    sqliteFile = new QLineEdit(filePage);
    auto* browse = new QPushButton(QStringLiteral("浏览..."), filePage);
    fileRow->addWidget(new QLabel(QStringLiteral("数据库文件："), filePage));
    fileRow->addWidget(sqliteFile, 1);
    fileRow->addWidget(browse);

    m_pages = new QStackedWidget(this);
    // Page 0 is the server form and page 1 the file row; engineChanged relies on these numbers.
    m_pages->addWidget(serverPage);
    m_pages->addWidget(filePage);

    testButton = new QPushButton(QStringLiteral("测试连接"), this);
    // The outcome wraps on a row of its own; its width follows the dialog, never the text, so a
    // long reason cannot squeeze the fields.
    outcome = new QLabel(this);
    outcome->setWordWrap(true);
    outcome->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    outcome->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));

    auto* layout = new QVBoxLayout(this);
    auto* engineRow = new QFormLayout;
    engineRow->addRow(QStringLiteral("数据库类型："), engine);
    layout->addLayout(engineRow);
    layout->addWidget(m_pages);
    auto* testRow = new QHBoxLayout;
    testRow->addWidget(testButton);
    testRow->addStretch(1);
    layout->addLayout(testRow);
    layout->addWidget(outcome);
    layout->addWidget(buttons);

    // Connected after the box is filled: addItems moves the index from -1 to 0, and engineChanged
    // would then use m_pages before it is set.
    connect(engine, &QComboBox::currentIndexChanged, this, &DataSourceDialog::engineChanged);
    connect(browse, &QPushButton::clicked, this, &DataSourceDialog::chooseFile);
    connect(testButton, &QPushButton::clicked, this, &DataSourceDialog::startTest);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        // OK keeps the dialog open while the string is empty, so an empty result from Prompt can
        // stand for Cancel.
        if (connectionString().isEmpty())
            outcome->setText(QStringLiteral("请填写服务器（或数据库文件）。"));
        else
            accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    resize(420, sizeHint().height());
}

void DataSourceDialog::engineChanged() {
    const int e = engine->currentIndex();
    m_pages->setCurrentIndex(e == Sqlite ? 1 : 0);
    port->setValue(e == PostgreSql ? 5432 : 1433);
    outcome->clear();
}

void DataSourceDialog::chooseFile() {
    // A save dialog also takes the name of a file that does not exist yet. Overwriting is not
    // asked about because nothing is written here.
    const QString file = QFileDialog::getSaveFileName(
        this, QStringLiteral("选择 SQLite 数据库文件"), sqliteFile->text(),
        QStringLiteral("SQLite (*.db *.sqlite);;*"), nullptr, QFileDialog::DontConfirmOverwrite);
    if (!file.isEmpty())
        sqliteFile->setText(file);
}

QString DataSourceDialog::connectionString() const {
    // Just the server or the file is required; a blank database, user or password is passed on as
    // it is. The file "/data/a.db" gives "sqlite:/data/a.db".
    switch (engine->currentIndex()) {
    case Sqlite:
        return sqliteFile->text().isEmpty() ? QString() : QStringLiteral("sqlite:") + sqliteFile->text();
    case PostgreSql:
        return server->text().isEmpty()
                   ? QString()
                   : store::PostgresConnectionString(server->text(), port->value(), database->text(),
                                                     user->text(), password->text());
    default:
        return server->text().isEmpty()
                   ? QString()
                   : store::OdbcConnectionString(server->text(), port->value(), database->text(),
                                                 user->text(), password->text());
    }
}

void DataSourceDialog::setConnectionString(const QString& connectionString) {
    try {
        // Parsed before the first field changes, so a string that throws here leaves them
        // untouched.
        const store::ConnectionFields f = store::FieldsOf(connectionString);
        // The engine goes before the port, because changing it runs engineChanged, which resets
        // the port. Coming from SQL Server, a PostgreSQL string with port 6000 would end at 5432
        // in the other order; one whose port is 0 keeps that 5432.
        engine->setCurrentIndex(f.backend == store::Backend::Sqlite     ? Sqlite
                                : f.backend == store::Backend::Postgres ? PostgreSql
                                                                        : SqlServer);
        if (f.backend == store::Backend::Sqlite) {
            // For SQLite the server field carries the file's path.
            sqliteFile->setText(f.server);
            return;
        }
        server->setText(f.server);
        if (f.port > 0)
            port->setValue(f.port);
        database->setText(f.database);
        user->setText(f.user);
        password->setText(f.password);
    } catch (const std::exception& e) {
        outcome->setText(QStringLiteral("无法读取现在的数据库连接：") + QString::fromUtf8(e.what()));
    }
}

// Touches no widget, so it can run on a worker thread; standard exceptions become the returned
// text instead of escaping from that thread.
QString DataSourceDialog::TestConnection(const QString& text) {
    if (text.isEmpty())
        return QStringLiteral("请填写服务器（或数据库文件）。");
    try {
        const store::ConnectionSpec spec = store::ParseConnectionString(text);
        std::unique_ptr<store::DbConnection> connection = store::CreateDbConnection(spec.backend);
        connection->open(spec.target, kLoginTimeoutSeconds);
        // A query, not only the open: SQLite opens any file, and says only on reading it that it
        // is not a database.
        store::DataSet schema;
        connection->select(spec.backend == store::Backend::Sqlite
                               ? QStringLiteral("SELECT count(*) FROM sqlite_master")
                               : QStringLiteral("SELECT 1"),
                           schema);
        connection->close();
        return QStringLiteral("测试连接成功。");
    } catch (const std::exception& e) {
        return QStringLiteral("测试连接失败：") + store::MaskSecretsIn(QString::fromUtf8(e.what()), text);
    }
}

void DataSourceDialog::startTest() {
    const QString text = connectionString();
    if (text.isEmpty() || m_testing) {
        outcome->setText(TestConnection(text));
        return;
    }
    m_testing = true;
    testButton->setEnabled(false);
    outcome->setText(QStringLiteral("正在测试…"));
    // A server that accepts and never answers holds the try for the login time-out: the dialog
    // goes on meanwhile, and a dialog closed before the end never hears of it.
    auto result = std::make_shared<QString>();
    // The worker holds copies of the string and of the shared pointer, not the dialog, so both
    // outlive a dialog closed early, and fields edited meanwhile do not affect the test.
    QThread* trying = QThread::create([text, result] { *result = TestConnection(text); });
    // With the dialog as context, the lambda runs on the GUI thread and is disconnected when the
    // dialog is destroyed. The signal comes after the worker has written the result, so reading it
    // here needs no lock.
    connect(trying, &QThread::finished, this, [this, result] {
        m_testing = false;
        testButton->setEnabled(true);
        outcome->setText(*result);
    });
    // The thread has no parent; this connection frees it, whether or not the dialog is still
    // there.
    connect(trying, &QThread::finished, trying, &QObject::deleteLater);
    trying->start();
}

QString DataSourceDialog::Prompt(QWidget* owner, const QString& current) {
    DataSourceDialog dialog(owner);
    if (!current.isEmpty())
        dialog.setConnectionString(current);
    return dialog.exec() == QDialog::Accepted ? dialog.connectionString() : QString();
}

} // namespace smsc::gui
