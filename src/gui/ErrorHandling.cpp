/*
 * Runs handlers behind a catch-all and shows what they throw in a message box over the active
 * window, so the caller sees a normal return.
 */
#include "gui/ErrorHandling.h"

#include "core/ApplicationTitle.h"
#include "gui/MessageBoxes.h"

#include <QApplication>
#include <exception>

namespace smsc::gui {

QString WithFullStop(const QString& text) {
    // "." itself and "!" sort low enough to stay as they are; letters, digits and Chinese
    // characters get the stop.
    if (!text.isEmpty() && text.back() > QLatin1Char('.'))
        return text + QLatin1Char('.');
    return text;
}

void ErrorHandling::ShowException(const QString& text) {
    m_boxes.show(QApplication::activeWindow(), MessageBoxes::Icon::Error, ApplicationTitle(),
                 WithFullStop(text));
}

void ErrorHandling::run(const std::function<void()>& handler) {
    QString text;
    try {
        handler();
        return;
    } catch (const std::exception& e) {
        text = QString::fromUtf8(e.what());
    } catch (...) {
        text = QStringLiteral("未知错误");
    }
    ShowException(text);
}

} // namespace smsc::gui
