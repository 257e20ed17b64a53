#pragma once

#include <QObject>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace smsc::gui {

// The notification-area icon with its hint and its menu: "显示主窗口", a separator, "退出系统".
class TrayIcon : public QObject {
    Q_OBJECT
public:
    explicit TrayIcon(QObject* parent = nullptr);
    ~TrayIcon() override;

    static bool available();
    void show();
    // The fixed hint; the tooltip shows it with the status summary below.
    QString hint() const;
    QString toolTip() const;
    void setStatusSummary(const QString& summary);
    QMenu* PopupMenu() const { return m_PopupMenu; }
    QAction* mlShowForm() const { return m_mlShowForm; }
    QAction* MenuItem4() const { return m_MenuItem4; }

Q_SIGNALS:
    void doubleClicked();

private:
    QMenu* m_PopupMenu;
    QAction* m_mlShowForm;
    QAction* m_MenuItem4;
    QSystemTrayIcon* m_RzTrayIcon;
};

} // namespace smsc::gui
