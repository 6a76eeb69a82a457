/*
 * Routes tray messages to desktop notifications or balloons, prefixes the tool tip with the
 * program's name, and answers whether a tray exists.
 */
#include "systray.h"

#include "theme.h"
#include "usernotification.h"

namespace KZM {

namespace {
    std::function<bool()> &availabilityCheck()
    {
        // One check for the whole program, empty until set.
        static std::function<bool()> check;
        return check;
    }
}

bool Systray::isAvailable()
{
    // An empty function tests as false, so the desktop is asked unless a check was set.
    return availabilityCheck() ? availabilityCheck()() : QSystemTrayIcon::isSystemTrayAvailable();
}

void Systray::setAvailabilityCheck(std::function<bool()> check)
{
    availabilityCheck() = std::move(check);
}

void Systray::showMessage(const QString &title, const QString &message, MessageIcon icon, int millisecondsTimeoutHint)
{
    if (canSendUserNotification()) {
        sendUserNotification(title, message);
        return;
    }
    QSystemTrayIcon::showMessage(title, message, icon, millisecondsTimeoutHint);
}

void Systray::setToolTip(const QString &tip)
{
    QSystemTrayIcon::setToolTip(tr("%1: %2").arg(Theme::instance()->appNameGUI(), tip));
}

} // namespace KZM
