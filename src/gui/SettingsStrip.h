#pragma once

#include <QGroupBox>
#include <QHash>

class QCheckBox;
class QComboBox;
class QKeyEvent;
class QLabel;

namespace smsc::settings {
struct ServiceSettings;
}

namespace smsc::gui {

// GroupBox3, the settings strip: the three boxes sit in the gaps of their label texts, then
// "打包发送" and "开机启动". It only lays the controls out and loads them; the main window
// handles their changes.
class SettingsStrip : public QGroupBox {
    Q_OBJECT
public:
    explicit SettingsStrip(QWidget* parent = nullptr);

    // Puts the loaded settings into the boxes without counting as the operator's changes.
    void load(const settings::ServiceSettings& settings);

    // Key-down in cbSMSNum or cbbHour: true (swallowed) for every key that would act on its
    // key-down: arrows, Home, End, Page Up/Down, Delete, the keys that open the list. Typed
    // characters, Backspace and the clipboard keys still edit.
    static bool cbSMSNumKeyDown(const QKeyEvent& event);

    // The box holds a whole number within its range (every box 1 and above, cbSec up to 600):
    // only such a text is written to the settings. A box left with anything else shows its last
    // acceptable text again.
    static bool acceptable(const QComboBox* box);

    QLabel* Label8;
    QLabel* Label10;
    QComboBox* cbSec;
    QComboBox* cbbHour;
    QComboBox* cbSMSNum;
    QCheckBox* cbPack;
    QCheckBox* AutoStartCheckBox;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void layOut();

    QHash<const QComboBox*, QString> m_lastAcceptable;
};

} // namespace smsc::gui
