/*
 * Each box lives on the stack, has its optional self-dismissal armed, and then blocks in exec()
 * until it closes. Arming has to come before exec(), because nothing after that call runs while
 * the box is open.
 */
#include "gui/MessageBoxes.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdio>

namespace smsc::gui {

namespace {

// With SMSC_DISMISS_BOXES_MS set, the box says what it shows on standard error and closes itself
// (a question answered 否) after that many milliseconds.
void DismissWhenAsked(QMessageBox& box, const QString& caption, const QString& text) {
    bool ok = false;
    const int dismissAfterMs = qEnvironmentVariableIntValue("SMSC_DISMISS_BOXES_MS", &ok);
    // An unset or non-numeric variable leaves ok false and the box waits for the operator; 0 still
    // counts as a request.
    if (!ok || dismissAfterMs < 0)
        return;
    std::fprintf(stderr, "smscenter: message box [%s] %s\n", caption.toUtf8().constData(), text.toUtf8().constData());
    // The timer fires inside exec()'s own event loop. With the box as its context, it is dropped
    // if the box is gone first.
    QTimer::singleShot(dismissAfterMs, &box, &QMessageBox::reject);
}

} // namespace

void QtMessageBoxes::show(QWidget* owner, Icon icon, const QString& caption, const QString& text) {
    QMessageBox box(icon == Icon::Error ? QMessageBox::Critical : QMessageBox::Information, caption, text,
                    QMessageBox::Ok, owner);
    DismissWhenAsked(box, caption, text);
    box.exec();
}

bool QtMessageBoxes::ask(QWidget* owner, const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No, owner);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("是"));
    box.button(QMessageBox::No)->setText(QStringLiteral("否"));
    box.setDefaultButton(QMessageBox::No);
    DismissWhenAsked(box, caption, text);
    // Escape or a rejection by the timer does not return Yes, so both count as 否.
    return box.exec() == QMessageBox::Yes;
}

} // namespace smsc::gui
