#include "folder.h"

#include "abstractcredentials.h"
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
    if (!folder.otherAccountFolders.isEmpty()) {
        settings.setValue(QStringLiteral("otherAccountFolders"), folder.otherAccountFolders);
        settings.setValue(QStringLiteral("otherAccountFolderIds"), folder.otherAccountFolderIds);
    } else {
        settings.remove(QStringLiteral("otherAccountFolders"));
        settings.remove(QStringLiteral("otherAccountFolderIds"));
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
    folder->ignoreHiddenFiles = settings.value(QStringLiteral("ignoreHiddenFiles"), QVariant(true)).toBool();
    folder->navigationPaneClsid = settings.value(QStringLiteral("navigationPaneClsid")).toUuid();
    folder->otherAccountFolders = settings.value(QStringLiteral("otherAccountFolders")).toStringList();
    folder->otherAccountFolderIds = settings.value(QStringLiteral("otherAccountFolderIds")).toStringList();
    settings.endGroup();

    folder->localPath = prepareLocalPath(folder->localPath);
    folder->targetPath = prepareTargetPath(folder->targetPath);
    return true;
}

QString FolderDefinition::prepareLocalPath(const QString &path)
{
    QString p = QDir::fromNativeSeparators(path);
    if (!p.endsWith(QLatin1Char('/')))
        p.append(QLatin1Char('/'));
    return p;
}

QString FolderDefinition::prepareTargetPath(const QString &path)
{
    QString p = path;
    if (p.endsWith(QLatin1Char('/')))
        p.chop(1);
    if (!p.startsWith(QLatin1Char('/')))
        p.prepend(QLatin1Char('/'));
    return p;
}

QString FolderDefinition::absoluteJournalPath() const
{
    return QDir(localPath).filePath(journalPath);
}

QString FolderDefinition::defaultJournalPath(AccountPtr account)
{
    const QString user = account->credentials() ? account->credentials()->user() : QString();
    return SyncJournalDb::makeDbName(account->url(), targetPath, user);
}

} // namespace KZM
