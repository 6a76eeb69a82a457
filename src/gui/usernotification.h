#pragma once

#include <QString>

namespace KZM {

/** Whether the session offers desktop notifications (org.freedesktop.Notifications); asked anew every time. */
bool canSendUserNotification();

/** Shows a desktop notification with @p title and @p message; does not wait for it. Main thread only. */
void sendUserNotification(const QString &title, const QString &message);

} // namespace KZM
