/*
 * Asks the session bus for a file manager that can select an item and otherwise opens the
 * containing folder through the desktop's URL handler. fileManagerOnBus() makes that choice before
 * any call is sent.
 */
#include "openfilemanager.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QUrl>

namespace KZM {

Q_LOGGING_CATEGORY(lcFileManager, "corbelle.gui.utility", QtInfoMsg)

namespace {
    const char fileManagerService[] = "org.freedesktop.FileManager1";

    bool fileManagerOnBus(const QDBusConnection &bus)
    {
        // Without a connection there is no bus interface to ask, so this test must come first.
        if (!bus.isConnected())
            return false;
        const QString service = QLatin1String(fileManagerService);
        if (bus.interface()->isServiceRegistered(service))
            return true;
        // A file manager that is not running may still be started by the bus on the first call, so
        // names that can be activated count too.
        const QDBusReply<QStringList> activatable = bus.interface()->call(QStringLiteral("ListActivatableNames"));
        return activatable.isValid() && activatable.value().contains(service);
    }
}

void showInFileManager(const QString &localPath)
{
    const QFileInfo info(localPath);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (fileManagerOnBus(bus)) {
        QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(fileManagerService),
            QStringLiteral("/org/freedesktop/FileManager1"), QLatin1String(fileManagerService),
            QStringLiteral("ShowItems"));
        // The interface takes URIs, not paths; a relative path is resolved against the working
        // directory first.
        call << QStringList { QUrl::fromLocalFile(info.absoluteFilePath()).toString() } << QString();
        // Not waiting keeps the user interface responsive while the bus may still have to start
        // the file manager.
        bus.asyncCall(call);
        return;
    }
    // Without a file manager that can select the item, its folder is the nearest thing.
    const QUrl folder = QUrl::fromLocalFile(info.absolutePath());
    if (!QDesktopServices::openUrl(folder))
        qCWarning(lcFileManager) << "Could not show" << localPath << "in a file manager";
}

} // namespace KZM
