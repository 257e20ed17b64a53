/*
 * Supplies the windows' font and draws the icons in code. Each icon function hands Draw a painting
 * routine, which Draw runs once per pixmap size with the painter scaled, so the routines work in
 * 16 x 16 coordinates throughout. Envelope is shared by two of them. Pixmaps need a
 * QGuiApplication, so the icons can be asked for only once it exists.
 */
#include "gui/Appearance.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <functional>

namespace smsc::gui {

namespace {

// One icon from a drawing made on a 16 x 16 grid, rendered at the sizes desktops ask for.
QIcon Draw(const std::function<void(QPainter&)>& paint) {
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        // The divisor is a double: size 24 gives 1.5, where whole numbers would give 1.
        p.scale(size / 16.0, size / 16.0);
        paint(p);
        icon.addPixmap(pixmap);
    }
    return icon;
}

void Envelope(QPainter& p, const QRectF& r, const QColor& paper, const QColor& line) {
    p.setPen(QPen(line, 1.0));
    p.setBrush(paper);
    p.drawRoundedRect(r, 1.0, 1.0);
    QPainterPath flap;
    flap.moveTo(r.left() + 0.5, r.top() + 0.5);
    flap.lineTo(r.center().x(), r.top() + r.height() * 0.55);
    flap.lineTo(r.right() - 0.5, r.top() + 0.5);
    // The flap is a line only; a brush would fill the open path as if it were closed.
    p.setBrush(Qt::NoBrush);
    p.drawPath(flap);
}

} // namespace

QFont WindowFont() {
    QFont font;
    font.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("WenQuanYi Zen Hei"),
                      QStringLiteral("Noto Sans CJK SC")});
    // Pixels, not points, keep the size independent of the screen's DPI setting.
    font.setPixelSize(12);
    return font;
}

QIcon ApplicationIcon() {
    return Draw([](QPainter& p) {
        // A speech bubble holding a letter: a short message.
        QPainterPath bubble;
        bubble.addRoundedRect(QRectF(0.5, 0.5, 15, 11.5), 3, 3);
        QPainterPath tail;
        tail.moveTo(3.5, 11);
        tail.lineTo(2.5, 15.5);
        tail.lineTo(8, 11);
        tail.closeSubpath();
        p.setPen(QPen(QColor(0x0b, 0x4f, 0x9c), 1.0));
        p.setBrush(QColor(0x1e, 0x88, 0xe5));
        // The tail starts at y 11, inside the bubble that ends at 12; uniting the two leaves one
        // outline with no line across the joint.
        p.drawPath(bubble.united(tail));
        Envelope(p, QRectF(3.5, 3, 9, 6.5), Qt::white, QColor(0x0b, 0x4f, 0x9c));
    });
}

QIcon StartIcon() {
    return Draw([](QPainter& p) {
        QPainterPath triangle;
        triangle.moveTo(4, 2.5);
        triangle.lineTo(13.5, 8);
        triangle.lineTo(4, 13.5);
        triangle.closeSubpath();
        p.setPen(QPen(QColor(0x1b, 0x5e, 0x20), 1.0));
        p.setBrush(QColor(0x43, 0xa0, 0x47));
        p.drawPath(triangle);
    });
}

QIcon StopIcon() {
    return Draw([](QPainter& p) {
        p.setPen(QPen(QColor(0x8e, 0x1b, 0x1b), 1.0));
        p.setBrush(QColor(0xe5, 0x39, 0x35));
        p.drawRoundedRect(QRectF(3, 3, 10, 10), 1.5, 1.5);
    });
}

QIcon TestIcon() {
    return Draw([](QPainter& p) {
        Envelope(p, QRectF(1.5, 3.5, 13, 9), QColor(0xff, 0xf8, 0xe1), QColor(0x8d, 0x6e, 0x00));
    });
}

} // namespace smsc::gui
