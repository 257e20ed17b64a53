/*
 * Builds the main form for tests with a fixed clock and a configuration directory under the
 * fixture's own, and records what the form asks and shows. A test may write settings first, then
 * calls create(), and only after that logLines(), which reads the form.
 */
#include "GuiFixture.h"

#include "settings/Settings.h"

#include <QPlainTextEdit>

namespace smsc::test {

MainFormFixture::MainFormFixture()
    : clock(QDateTime(QDate::currentDate(), QTime(10, 0, 0))),
      autoStart(std::make_unique<app::AutoStart>(QStringLiteral("/opt/vantelo/bin/smscenter"),
                                                 QStringLiteral("Vantelo短消息中心"))) {
    qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toUtf8());
}

MainFormFixture::~MainFormFixture() {
    // The form goes first, so that its destructor still runs with the test's configuration
    // directory.
    form.reset();
    qunsetenv("XDG_CONFIG_HOME");
}

QString MainFormFixture::setting(const char* key) const {
    // The default lets a test tell a missing key from an empty value.
    return settings::IniFile(settingsPath())
        .readString(QStringLiteral("Server"), QLatin1String(key), QStringLiteral("<absent>"));
}

void MainFormFixture::writeSetting(const char* key, const QString& value) const {
    settings::IniFile(settingsPath()).writeString(QStringLiteral("Server"), QLatin1String(key), value);
}

gui::TSMSMainForm& MainFormFixture::create(std::function<QString()> prompt, bool tray,
                                           store::TConnectionPools* pool) {
    // Counts each prompt and keeps the text offered; without a prompt function the answer is
    // empty.
    auto answer = [this, prompt = std::move(prompt)](QWidget*, const QString& current) {
        ++prompts;
        promptedWith = current;
        return prompt ? prompt() : QString();
    };
    form = std::make_unique<gui::TSMSMainForm>(
        gui::TSMSMainForm::Dependencies{pool ? *pool : ownPool, http, clock, settingsPath(), *autoStart,
                                        boxes, answer, tray, [this] { ++quits; }, logFilePath()});
    return *form;
}

QStringList MainFormFixture::logLines() const {
    const QString text = form->Memo2->toPlainText();
    // Splitting an empty text would give one empty line instead of none.
    QStringList lines = text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.first() == QStringLiteral("日志文件：") + logFilePath())
        lines.removeFirst(); // the head of every emptied log, tested on its own
    return lines;
}

} // namespace smsc::test
