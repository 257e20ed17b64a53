#pragma once

#include <QString>
#include <functional>

namespace smsc::gui {

class MessageBoxes;

// The error text as the box shows it: a full stop is added unless the text is empty or already
// ends in a character that sorts at or before "." (".", "!", ",", a blank, ...).
QString WithFullStop(const QString& text);

// The one place where an error escaping a handler (button, menu, timer, dialog) ends: a box with
// the application title, the error icon, OK and the error's text. Nothing is logged and the
// program goes on.
class ErrorHandling {
public:
    explicit ErrorHandling(MessageBoxes& boxes) : m_boxes(boxes) {}

    void ShowException(const QString& text);
    // Runs a handler; what escapes it goes to ShowException.
    void run(const std::function<void()>& handler);
    // A handler wrapped for connecting to a signal.
    std::function<void()> guard(std::function<void()> handler) {
        return [this, handler = std::move(handler)] { run(handler); };
    }

private:
    MessageBoxes& m_boxes;
};

} // namespace smsc::gui
