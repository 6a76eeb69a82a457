#pragma once

#include "remotepermissions.h"

#include <QMap>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>
#include <QWizardPage>

class QProgressIndicator;

namespace KZM {

class KestrumWizard;
class Ui_KestrumAdvancedSetupPage;

/**
 * The local-folder options of the setup wizard: the local folder, everything or a selective sync, the
 * confirmation options, and keep-or-erase for a folder that already holds files. Next asks the controller to
 * create the folders and waits for its answer.
 */
class KestrumAdvancedSetupPage : public QWizardPage
{
    Q_OBJECT
public:
    KestrumAdvancedSetupPage();
    ~KestrumAdvancedSetupPage() override;

    bool isComplete() const override;
    void initializePage() override;
    int nextId() const override;
    bool validatePage() override;

    QString localFolder() const;
    QStringList selectiveSyncBlacklist() const;
    bool isConfirmBigFolderChecked() const;
    void setRemoteFolder(const QString &remoteFolder);
    void directoriesCreated();
    /** The server URL with the signed-in user, as the folder checks identify the account. */
    QUrl serverUrl() const;
    bool dataChanged();

    qint64 availableLocalSpace() const;
    QString checkLocalSpace(qint64 remoteSize) const;
    void updateStatus();

    void recursiveSetDefaultBlackList(const QString &path);
    void setDefaultBlackList();

    /**
     * Takes what the "Choose What to Sync" dialog answered: its result code, the black list of the choice, the
     * list it was opened with (expanded once listed) and the estimated size of what stays selected.
     */
    void applySelectiveSyncChoice(int result, const QStringList &createdBlackList, const QStringList &oldBlackList,
        qint64 estimatedSize);

Q_SIGNALS:
    void createLocalAndRemoteFolders(const QString &localFolder, const QString &remoteFolder);

public Q_SLOTS:
    void setErrorString(const QString &err);
    void slotSetDefaultBlackList(const QStringList &list, const QMap<QString, KZM::RemotePermissions> &mapPermissions,
        const QMap<QString, QString> &mapOwners);

private Q_SLOTS:
    void slotSelectFolder();
    void slotSyncEverythingClicked();
    void slotSelectiveSyncClicked();
    void slotQuotaRetrieved(const QVariantMap &result);

private:
    KestrumWizard *kzWizard() const;
    void setupCustomization();
    void startSpinner();
    void stopSpinner();
    qint64 requiredSpace() const;
    void recheckSpaceKeepingValidityMessage();

    Ui_KestrumAdvancedSetupPage *_ui;
    bool _checking = false;
    bool _created = false;
    bool _localFolderValid = false;
    QProgressIndicator *_progressIndi;
    QString _remoteFolder;
    QStringList _selectiveSyncBlacklist;
    qint64 _rSize = -1;
    qint64 _rSelectedSize = -1;
};

} // namespace KZM
