#pragma once

#include <QString>

class QWidget;

namespace smsc::gui {

// Every message box of the program goes through here, so a test can answer it.
class MessageBoxes {
public:
    enum class Icon { Information, Error };
    virtual ~MessageBoxes() = default;
    // Modal, with one OK button; returns once the operator dismissed it.
    virtual void show(QWidget* owner, Icon icon, const QString& caption, const QString& text) = 0;
    // Modal, with 是 and 否; true for 是.
    virtual bool ask(QWidget* owner, const QString& caption, const QString& text) = 0;
};

// The real boxes. With SMSC_DISMISS_BOXES_MS set (tests of whole processes), each box dismisses
// itself after that many milliseconds and its caption and text go to standard error.
class QtMessageBoxes : public MessageBoxes {
public:
    void show(QWidget* owner, Icon icon, const QString& caption, const QString& text) override;
    // Dismissed like the above, it answers 否.
    bool ask(QWidget* owner, const QString& caption, const QString& text) override;
};

} // namespace smsc::gui
