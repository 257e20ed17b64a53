#pragma once

#include "app/AutoStart.h"
#include "core/Clock.h"
#include "gateway/QtHttpSubmitter.h"
#include "gui/MainForm.h"
#include "gui/MessageBoxes.h"
#include "settings/IniFile.h"
#include "store/ConnectionPools.h"
#include "support/QStringPrinter.h"

#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <vector>

namespace smsc::test {

// Message boxes that a test answers: every box is recorded and dismissed at once.
struct RecordedBoxes : gui::MessageBoxes {
    struct Box {
        Icon icon;
        QString caption;
        QString text;
    };
    std::vector<Box> shown;
    std::function<void()> whileShown; // runs as if the operator did something while the box is up
    bool answer = false;              // what a question is answered
    void show(QWidget*, Icon icon, const QString& caption, const QString& text) override {
        shown.push_back({icon, caption, text});
        if (whileShown)
            whileShown();
    }
    bool ask(QWidget*, const QString& caption, const QString& text) override {
        shown.push_back({Icon::Information, caption, text});
        if (whileShown)
            whileShown();
        return answer;
    }
};

// A main window over a settings file in a temporary folder, with the autostart entry there too.
class MainFormFixture {
public:
    MainFormFixture();
    ~MainFormFixture();

    QString settingsPath() const { return dir.filePath(QStringLiteral("smscenter.ini")); }
    QString logFilePath() const { return dir.filePath(QStringLiteral("state/smscenter/smscenter.log")); }
    QString setting(const char* key) const;
    void writeSetting(const char* key, const QString& value) const;

    // Creates the window, which starts the service; its log also goes to logFilePath(). prompt
    // answers the data-source dialog.
    gui::TSMSMainForm& create(std::function<QString()> prompt = {}, bool tray = true,
                              store::TConnectionPools* pool = nullptr);
    // The window's log, without the line naming the log file that heads it.
    QStringList logLines() const;

    QTemporaryDir dir;
    store::TConnectionPools ownPool;
    gateway::QtHttpSubmitter http;
    ManualClock clock;
    std::unique_ptr<app::AutoStart> autoStart;
    RecordedBoxes boxes;
    int prompts = 0;
    QString promptedWith; // the string the data-source dialog was last shown on
    int quits = 0;
    std::unique_ptr<gui::TSMSMainForm> form;
};

} // namespace smsc::test
