/*
 * Moves folder descriptions between a FolderDefinition and a QSettings group, and brings their two
 * paths into one form. save() and load() each enter a single subgroup and leave it again, so a
 * caller can go on with the next alias from the group it stood in. save() writes the paths as they
 * stand, while load() runs both through their prepare methods. The journal methods build on
 * localPath and targetPath, which therefore have to be set first.
 */
#include "folder.h"

#include "abstractcredentials.h"
#include "directorysearch.h"
#include "folderman.h"

#include <QDir>
#include <QSettings>

namespace KZM {

void FolderDefinition::save(QSettings &settings, const FolderDefinition &folder)
{
    settings.beginGroup(FolderMan::escapeAlias(folder.alias));
    settings.setValue(QStringLiteral("localPath"), folder.localPath);
    settings.setValue(QStringLiteral("journalPath"), folder.journalPath);
    settings.setValue(QStringLiteral("targetPath"), folder.targetPath);
    settings.setValue(QStringLiteral("paused"), folder.paused);
    settings.setValue(QStringLiteral("ignoreHiddenFiles"), folder.ignoreHiddenFiles);
    if (!folder.navigationPaneClsid.isNull())
        settings.setValue(QStringLiteral("navigationPaneClsid"), folder.navigationPaneClsid);
    else
        settings.remove(QStringLiteral("navigationPaneClsid"));
    // The three keys are written together or removed together, so a list that has become empty
    // leaves no identities behind.
    if (!folder.otherAccountFolders.isEmpty()) {
        // Older versions compare the numbers alone, and would take a longer identity for another directory.
        QStringList numbers;
        for (const QString &id : folder.otherAccountFolderIds)
            numbers.append(DirectorySearch::numbersOf(id));
        settings.setValue(QStringLiteral("otherAccountFolders"), folder.otherAccountFolders);
        settings.setValue(QStringLiteral("otherAccountFolderIds"), numbers);
        settings.setValue(QStringLiteral("otherAccountFolderIdentities"), folder.otherAccountFolderIds);
    } else {
        settings.remove(QStringLiteral("otherAccountFolders"));
        settings.remove(QStringLiteral("otherAccountFolderIds"));
        settings.remove(QStringLiteral("otherAccountFolderIdentities"));
    }
    settings.endGroup();
}

bool FolderDefinition::load(QSettings &settings, const QString &alias, FolderDefinition *folder)
{
    settings.beginGroup(alias);
    folder->alias = FolderMan::unescapeAlias(alias);
    folder->localPath = settings.value(QStringLiteral("localPath")).toString();
    folder->journalPath = settings.value(QStringLiteral("journalPath")).toString();
    folder->targetPath = settings.value(QStringLiteral("targetPath")).toString();
    folder->paused = settings.value(QStringLiteral("paused")).toBool();
    // An entry without this key loads as true, although a fresh definition starts with false.
    folder->ignoreHiddenFiles = settings.value(QStringLiteral("ignoreHiddenFiles"), QVariant(true)).toBool();
    folder->navigationPaneClsid = settings.value(QStringLiteral("navigationPaneClsid")).toUuid();
    folder->otherAccountFolders = settings.value(QStringLiteral("otherAccountFolders")).toStringList();
    folder->otherAccountFolderIds = settings.value(QStringLiteral("otherAccountFolderIds")).toStringList();
    // The whole identity, where an older version that rewrote the list has not left another directory's.
    const QStringList identities = settings.value(QStringLiteral("otherAccountFolderIdentities")).toStringList();
    // Stops at the shorter list. With three numbers and two identities, the third directory keeps
    // its numbers alone.
    for (int i = 0; i < folder->otherAccountFolderIds.size() && i < identities.size(); ++i) {
        if (DirectorySearch::numbersOf(identities.at(i)) == folder->otherAccountFolderIds.at(i))
            folder->otherAccountFolderIds[i] = identities.at(i);
    }
    settings.endGroup();

    folder->localPath = prepareLocalPath(folder->localPath);
    folder->targetPath = prepareTargetPath(folder->targetPath);
    return true;
}

// An empty path comes out as "/", so emptiness has to be checked before this call.
QString FolderDefinition::prepareLocalPath(const QString &path)
{
    QString p = QDir::fromNativeSeparators(path);
    if (!p.endsWith(QLatin1Char('/')))
        p.append(QLatin1Char('/'));
    return p;
}

// Removing comes before adding, so that "/" becomes empty and then "/" again; the other order
// would leave it empty. "Docs/" becomes "/Docs".
QString FolderDefinition::prepareTargetPath(const QString &path)
{
    QString p = path;
    if (p.endsWith(QLatin1Char('/')))
        p.chop(1);
    if (!p.startsWith(QLatin1Char('/')))
        p.prepend(QLatin1Char('/'));
    return p;
}

// QDir::filePath() returns an absolute argument as it is. With an empty journalPath the result is
// the folder itself.
QString FolderDefinition::absoluteJournalPath() const
{
    return QDir(localPath).filePath(journalPath);
}

// The name is derived from the server address, targetPath and the user, so targetPath must hold
// its final value. An account without credentials counts as one with an empty user name.
QString FolderDefinition::defaultJournalPath(AccountPtr account)
{
    const QString user = account->credentials() ? account->credentials()->user() : QString();
    return SyncJournalDb::makeDbName(account->url(), targetPath, user);
}

} // namespace KZM
