#pragma once

#include "syncfilestatus.h"

#include <QObject>
#include <QString>

namespace KZM {

class Folder;

/**
 * The channel to the file-manager extension, as far as the folder manager calls it. The channel itself is not
 * built yet: the folder manager creates none, FolderMan::socketApi() returns null, and every call to it is
 * skipped until it exists.
 */
class SocketApi : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

public slots:
    /** Announces the local path of the folder @p alias to the extensions, once. */
    virtual void slotRegisterPath(const QString &alias) = 0;
    /** Withdraws the folder @p alias; nothing for an alias that is not registered. */
    virtual void slotUnregisterPath(const QString &alias) = 0;
    /** Pushes the state of @p folder to the extensions. */
    virtual void slotUpdateFolderView(KZM::Folder *folder) = 0;
    /** Sends the status of @p systemPath to the extensions that asked about its directory. */
    virtual void broadcastStatusPushMessage(const QString &systemPath, KZM::SyncFileStatus fileStatus) = 0;
};

} // namespace KZM
