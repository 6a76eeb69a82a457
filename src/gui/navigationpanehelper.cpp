/*
 * Hands out and clears navigation pane identifiers for the sync folders and bundles the updates
 * that follow. Switching the option changes the folders first and then starts a single-shot timer,
 * whose timeout goes through the folder manager's map and logs each folder that has an identifier.
 */
#include "navigationpanehelper.h"

#include "configfile.h"
#include "folderman.h"

#include <QDir>
#include <QLoggingCategory>

namespace KZM {

Q_LOGGING_CATEGORY(lcNavPane, "corbelle.gui.folder.navigationpane", QtInfoMsg)

NavigationPaneHelper::NavigationPaneHelper(FolderMan *folderMan)
    : _folderMan(folderMan)
{
    ConfigFile cfg;
    _showInExplorerNavigationPane = cfg.showInExplorerNavigationPane();

    _updateCloudStorageRegistryTimer.setSingleShot(true);
    connect(&_updateCloudStorageRegistryTimer, &QTimer::timeout, this, &NavigationPaneHelper::updateCloudStorageRegistry);
}

void NavigationPaneHelper::setShowInExplorerNavigationPane(bool show)
{
    // Setting the same value again must not replace the identifiers the folders already have.
    if (_showInExplorerNavigationPane == show)
        return;

    _showInExplorerNavigationPane = show;
    // Saved with each folder's definition the next time it is saved.
    const Folder::Map folders = _folderMan->map();
    for (Folder *folder : folders)
        folder->setNavigationPaneClsid(show ? QUuid::createUuid() : QUuid());

    scheduleUpdateCloudStorageRegistry();
}

void NavigationPaneHelper::scheduleUpdateCloudStorageRegistry()
{
    // Starting an active timer would restart it: with requests at 0 and 400 ms the update would
    // slip from 500 to 900 ms.
    if (!_updateCloudStorageRegistryTimer.isActive())
        _updateCloudStorageRegistryTimer.start(500);
}

void NavigationPaneHelper::updateCloudStorageRegistry()
{
    const Folder::Map folders = _folderMan->map();
    for (Folder *folder : folders) {
        if (folder->navigationPaneClsid().isNull())
            continue;
        qCInfo(lcNavPane) << "Explorer Cloud storage provider: saving path" << QDir::toNativeSeparators(folder->cleanPath())
                          << "to CLSID" << folder->navigationPaneClsid().toString();
    }
}

} // namespace KZM
