#include "gui/TrayIcon.h"

#include "gui/Appearance.h"

#include <QMenu>
#include <QSystemTrayIcon>

namespace smsc::gui {

TrayIcon::TrayIcon(QObject* parent)
    : QObject(parent), m_PopupMenu(new QMenu), m_RzTrayIcon(new QSystemTrayIcon(ApplicationIcon(), this)) {
    m_PopupMenu->setObjectName(QStringLiteral("PopupMenu"));
    m_mlShowForm = m_PopupMenu->addAction(QStringLiteral("显示主窗口"));
    m_mlShowForm->setObjectName(QStringLiteral("mlShowForm"));
    m_PopupMenu->addSeparator();
    m_MenuItem4 = m_PopupMenu->addAction(QStringLiteral("退出系统"));
    m_MenuItem4->setObjectName(QStringLiteral("MenuItem4"));

    m_RzTrayIcon->setObjectName(QStringLiteral("RzTrayIcon"));
    m_RzTrayIcon->setToolTip(hint());
    m_RzTrayIcon->setContextMenu(m_PopupMenu); // opens at the pointer on a right-click
    connect(m_RzTrayIcon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::DoubleClick)
                    Q_EMIT doubleClicked();
            });
}

TrayIcon::~TrayIcon() {
    delete m_PopupMenu; // a context menu has no parent of its own
}

bool TrayIcon::available() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayIcon::show() {
    m_RzTrayIcon->show();
}

QString TrayIcon::hint() const {
    return QStringLiteral("Vantelo-短信中心");
}

QString TrayIcon::toolTip() const {
    return m_RzTrayIcon->toolTip();
}

void TrayIcon::setStatusSummary(const QString& summary) {
    m_RzTrayIcon->setToolTip(hint() + QLatin1Char('\n') + summary);
}

} // namespace smsc::gui
