// The data-source dialog as a new operator meets it at the first start.
#include "gui/DataSourceDialog.h"
#include "support/TestStore.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

using namespace smsc;

namespace {
QString Q(const char* s) {
    return QString::fromUtf8(s);
}
// Clicks "测试连接" and waits (bounded) for the try, which runs off the dialog's thread, to end.
void TryTheConnection(gui::DataSourceDialog& dialog) {
    dialog.testButton->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog.testing(); }, 20000));
}

} // namespace

// "测试连接" on a file that is not a database fails there with the driver's reason, and a real
// store passes; a long reason wraps below the button and leaves the entry fields their width.
TEST(DataSourceDialog, TestingAFileThatIsNotADatabaseFailsAndTheLayoutHolds) {
    QTemporaryDir dir;
    const QString notADatabase = dir.filePath(Q("a-folder-with-a-rather-long-name-as-operators-make-them/") +
                                              QString(120, u'x') + Q(".db"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(notADatabase).path()));
    QFile file(notADatabase);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4096, 'z'));
    file.close();

    gui::DataSourceDialog dialog;
    dialog.show();
    const int width = dialog.width();
    dialog.engine->setCurrentIndex(gui::DataSourceDialog::Sqlite);
    dialog.sqliteFile->setText(notADatabase);
    TryTheConnection(dialog);
    EXPECT_TRUE(dialog.outcome->text().startsWith(Q("测试连接失败：")))
        << dialog.outcome->text().toStdString();
    EXPECT_TRUE(dialog.outcome->text().contains(Q("not a database"))) << dialog.outcome->text().toStdString();
    dialog.outcome->setText(dialog.outcome->text() + Q(" ") + notADatabase + Q(" ") + notADatabase);
    QCoreApplication::processEvents();
    EXPECT_LE(dialog.width(), width + 10) << "the dialog keeps its width";
    EXPECT_GE(dialog.sqliteFile->width(), 200) << "the entry field keeps its width";
    EXPECT_GE(dialog.testButton->width(), dialog.testButton->sizeHint().width());

    const QString store = dir.filePath(Q("store.db"));
    test::CreateSqliteStore(store);
    dialog.sqliteFile->setText(store);
    TryTheConnection(dialog);
    EXPECT_EQ(dialog.outcome->text(), Q("测试连接成功。"));
}

// A server that accepts the connection and never answers: the dialog says "正在测试…" at once,
// keeps handling its events, and 取消 closes it at once.
TEST(DataSourceDialog, ASilentServerLeavesTheDialogLiveAndCancellable) {
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    gui::DataSourceDialog dialog;
    dialog.show();
    dialog.engine->setCurrentIndex(gui::DataSourceDialog::PostgreSql);
    dialog.server->setText(Q("127.0.0.1"));
    dialog.port->setValue(silent.serverPort());
    dialog.database->setText(Q("sms"));
    dialog.user->setText(Q("sms"));
    QElapsedTimer took;
    took.start();
    dialog.testButton->click();
    EXPECT_LT(took.elapsed(), 1000) << "the click waited for the server";
    EXPECT_EQ(dialog.outcome->text(), Q("正在测试…"));
    EXPECT_FALSE(dialog.testButton->isEnabled());
    bool ticked = false;
    QTimer::singleShot(50, [&] { ticked = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return ticked; }, 2000)) << "the dialog stood still";
    dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_LT(took.elapsed(), 3000);
    // The server hangs up: the try ends, and nothing of it outlives the test.
    ASSERT_TRUE(silent.hasPendingConnections() || silent.waitForNewConnection(5000));
    delete silent.nextPendingConnection();
    silent.close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog.testing(); }, 20000));
}

// 系统 → 数据连接… shows the string in use in the fields, the password hidden in its own.
TEST(DataSourceDialog, TheStringInUseFillsTheFields) {
    gui::DataSourceDialog dialog;
    dialog.setConnectionString(Q("postgresql://sms:s3cret@db.example:5433/smsdb"));
    EXPECT_EQ(dialog.engine->currentIndex(), gui::DataSourceDialog::PostgreSql);
    EXPECT_EQ(dialog.server->text(), Q("db.example"));
    EXPECT_EQ(dialog.port->value(), 5433);
    EXPECT_EQ(dialog.database->text(), Q("smsdb"));
    EXPECT_EQ(dialog.user->text(), Q("sms"));
    EXPECT_EQ(dialog.password->text(), Q("s3cret"));
    EXPECT_EQ(dialog.password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog.connectionString(), Q("postgresql://sms:s3cret@db.example:5433/smsdb"));
    dialog.setConnectionString(Q("sqlite:/srv/sms.db"));
    EXPECT_EQ(dialog.engine->currentIndex(), gui::DataSourceDialog::Sqlite);
    EXPECT_EQ(dialog.sqliteFile->text(), Q("/srv/sms.db"));
}
