// The data-source dialog as a new operator meets it at the first start.
#include "gui/DataSourceDialog.h"
#include "support/TestStore.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace smsc;

namespace {
QString Q(const char* s) {
    return QString::fromUtf8(s);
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
    dialog.testButton->click();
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
    dialog.testButton->click();
    EXPECT_EQ(dialog.outcome->text(), Q("测试连接成功。"));
}
