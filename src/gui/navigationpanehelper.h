#pragma once

#include <QObject>
#include <QTimer>

class TestFolderMan;

namespace KZM {

class FolderMan;

/**
 * Keeps the option to show the sync folders in the file manager's navigation pane and gives every folder an
 * identifier for it while the option is on. There is no navigation pane to register with on this platform:
 * the update only logs what it would register. Held by the folder manager. Main thread only.
 */
class NavigationPaneHelper : public QObject
{
    Q_OBJECT
public:
    explicit NavigationPaneHelper(FolderMan *folderMan);

    bool showInExplorerNavigationPane() const { return _showInExplorerNavigationPane; }
    /** Gives every folder a new identifier (on) or clears them (off), then schedules an update. */
    void setShowInExplorerNavigationPane(bool show);

    /** Runs one update 500 ms from the first request; later requests within that time add nothing. */
    void scheduleUpdateCloudStorageRegistry();

private slots:
    void updateCloudStorageRegistry();

private:
    FolderMan *_folderMan;
    bool _showInExplorerNavigationPane;
    QTimer _updateCloudStorageRegistryTimer;

    friend class ::TestFolderMan;
};

} // namespace KZM
