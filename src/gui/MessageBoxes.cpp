#include "gui/MessageBoxes.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdio>

namespace smsc::gui {

void QtMessageBoxes::show(QWidget* owner, Icon icon, const QString& caption, const QString& text) {
    QMessageBox box(icon == Icon::Error ? QMessageBox::Critical : QMessageBox::Information, caption, text,
                    QMessageBox::Ok, owner);
    bool ok = false;
    const int dismissAfterMs = qEnvironmentVariableIntValue("SMSC_DISMISS_BOXES_MS", &ok);
    if (ok && dismissAfterMs >= 0) {
        std::fprintf(stderr, "smscenter: message box [%s] %s\n", caption.toUtf8().constData(),
                     text.toUtf8().constData());
        QTimer::singleShot(dismissAfterMs, &box, &QMessageBox::accept);
    }
    box.exec();
}

bool QtMessageBoxes::ask(QWidget* owner, const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No, owner);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("是"));
    box.button(QMessageBox::No)->setText(QStringLiteral("否"));
    box.setDefaultButton(QMessageBox::No);
    bool ok = false;
    const int dismissAfterMs = qEnvironmentVariableIntValue("SMSC_DISMISS_BOXES_MS", &ok);
    if (ok && dismissAfterMs >= 0) {
        std::fprintf(stderr, "smscenter: message box [%s] %s\n", caption.toUtf8().constData(),
                     text.toUtf8().constData());
        QTimer::singleShot(dismissAfterMs, &box, &QMessageBox::reject);
    }
    return box.exec() == QMessageBox::Yes;
}

} // namespace smsc::gui
