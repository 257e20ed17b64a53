// Writes the application icon that the window and the tray draw as PNG files for the desktop's
// icon theme: OUT/<n>x<n>/apps/smscenter.png. Run at build time on the offscreen platform.
#include "gui/Appearance.h"

#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <cstdio>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: smscenter-icon-export OUT\n", stderr);
        return 2;
    }
    const QIcon icon = smsc::gui::ApplicationIcon();
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(QString::fromLocal8Bit(argv[1])).arg(size);
        if (!QDir().mkpath(dir) ||
            !icon.pixmap(QSize(size, size)).save(dir + QStringLiteral("/smscenter.png"), "PNG")) {
            std::fprintf(stderr, "smscenter-icon-export: cannot write %s\n", qPrintable(dir));
            return 1;
        }
    }
    return 0;
}
