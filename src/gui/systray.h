#pragma once

#include <QSystemTrayIcon>

#include <functional>

namespace KZM {

/**
 * The program's tray icon. Its messages become desktop notifications where the session offers them, else the
 * tray's own balloons; its tool tip names the program first. Main thread only.
 */
class Systray : public QSystemTrayIcon
{
    Q_OBJECT
public:
    using QSystemTrayIcon::QSystemTrayIcon;

    /** A desktop notification when possible (@p icon and the time-out then go unused), else a balloon. */
    void showMessage(const QString &title, const QString &message, MessageIcon icon = Information,
        int millisecondsTimeoutHint = 10000);
    /** Sets "<program>: @p tip". */
    void setToolTip(const QString &tip);

    /** Whether the desktop shows tray icons now. */
    static bool isAvailable();
    /** Replaces the desktop's answer to isAvailable() by @p check (an empty one restores it); for tests. */
    static void setAvailabilityCheck(std::function<bool()> check);

private:
    Q_DISABLE_COPY(Systray)
};

} // namespace KZM
