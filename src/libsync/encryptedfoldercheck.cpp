#include "encryptedfoldercheck.h"

#include "clientsideencryptionjobs.h"
#include "foldermetadata.h"
#include "kestrumpropagator.h"
#include "networkjobs.h"
#include "propagateuploadencrypted.h"
#include "syncjournaldb.h"
#include "trelk.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <QLoggingCategory>

namespace KZM {

Q_LOGGING_CATEGORY(lcEncryptedFolderCheck, "corbelle.sync.propagator.encryptedfolder", QtInfoMsg)

EncryptedFolderCheck::EncryptedFolderCheck(KestrumPropagator *propagator, QObject *parent)
    : QObject(parent)
    , _propagator(propagator)
{
}

namespace {
    // The journal's key of the folders remembered as flagged encrypted: a JSON array of paths.
    const QByteArray encryptedFoldersKey = QByteArrayLiteral("encrypted_folders");

    QSet<QString> rememberedFolders(SyncJournalDb *journal)
    {
        QSet<QString> folders;
        for (const QJsonValue &folder : QJsonDocument::fromJson(journal->keyValue(encryptedFoldersKey)).array()) {
            if (folder.isString())
                folders.insert(folder.toString());
        }
        return folders;
    }

    void storeRemembered(SyncJournalDb *journal, const QSet<QString> &folders)
    {
        QStringList sorted = folders.values();
        sorted.sort();
        journal->setKeyValue(encryptedFoldersKey,
            sorted.isEmpty() ? QByteArray() : QJsonDocument(QJsonArray::fromStringList(sorted)).toJson(QJsonDocument::Compact));
    }
} // namespace

QSet<QString> EncryptedFolderCheck::knownEncryptedFolders(SyncJournalDb *journal)
{
    QSet<QString> known = rememberedFolders(journal);
    journal->getFileRecordsWithServerNames([&known](SyncJournalFileRecord &&record) {
        known.insert(EncryptedFolder::parentOf(QString::fromUtf8(record.encryptedName)));
    });
    return known;
}

QHash<QString, quint64> EncryptedFolderCheck::knownEncryptedLocalFolders(SyncJournalDb *journal)
{
    // Local paths: the folders holding records under names of the server's own, those records' own folders,
    // and the remembered folders that are where the server has them (outside encrypted folders).
    QSet<QString> folders = rememberedFolders(journal);
    journal->getFileRecordsWithServerNames([&folders](SyncJournalFileRecord &&record) {
        const QString path = QString::fromUtf8(record.path);
        folders.insert(EncryptedFolder::parentOf(path));
        if (record.isDirectory())
            folders.insert(path);
    });
    QHash<QString, quint64> known;
    for (const QString &folder : qAsConst(folders)) {
        SyncJournalFileRecord record;
        if (!folder.isEmpty() && journal->getFileRecord(folder, &record) && record.isValid() && record.isDirectory())
            known.insert(folder, record.inode);
    }
    return known;
}

void EncryptedFolderCheck::rememberEncryptedFolders(SyncJournalDb *journal, const QSet<QString> &listedEncrypted)
{
    const QSet<QString> remembered = rememberedFolders(journal);
    QSet<QString> keep = listedEncrypted;
    for (const QString &folder : remembered) {
        // The sync folder itself has no record; it stays what it was for as long as the journal lives.
        SyncJournalFileRecord record;
        if (folder.isEmpty() || (journal->getFileRecord(folder, &record) && record.isValid() && record.isDirectory()))
            keep.insert(folder);
    }
    if (keep != remembered)
        storeRemembered(journal, keep);
}

QStringList EncryptedFolderCheck::forgetFoldersTakenOut(SyncJournalDb *journal, const QSet<QString> &listedPlain,
    const trelk_tree &local, const trelk_tree &remote)
{
    if (listedPlain.isEmpty())
        return {};
    // The known folders, as the server names them -> where they are here.
    std::vector<SyncJournalFileRecord> named;
    journal->getFileRecordsWithServerNames([&named](SyncJournalFileRecord &&record) { named.push_back(std::move(record)); });
    QHash<QString, QString> known;
    QHash<QString, QString> folderNames; // a folder's name on the server -> its path here
    for (const SyncJournalFileRecord &record : named) {
        const QString path = QString::fromUtf8(record.path);
        const QString serverPath = QString::fromUtf8(record.encryptedName);
        known.insert(EncryptedFolder::parentOf(serverPath), EncryptedFolder::parentOf(path));
        if (record.isDirectory())
            folderNames.insert(serverPath, path);
    }
    QSet<QString> remembered = rememberedFolders(journal);
    for (const QString &folder : qAsConst(remembered)) {
        if (!known.contains(folder))
            known.insert(folder, folderNames.value(folder, folder));
    }

    QStringList forgotten;
    QSet<quint64> localFolders; // the inodes of the folders here, once needed
    bool localFoldersRead = false;
    for (auto it = known.cbegin(); it != known.cend(); ++it) {
        const QByteArray path = it.value().toUtf8();
        if (path.isEmpty() || !listedPlain.contains(it.key()) || local.findFile(path))
            continue;
        SyncJournalFileRecord folder;
        if (journal->getFileRecord(path, &folder) && folder.isValid() && folder.inode != 0) {
            if (!localFoldersRead) {
                localFoldersRead = true;
                for (const auto &entry : local.entries()) {
                    if (entry->type == ItemTypeDirectory && entry->inode != 0)
                        localFolders.insert(entry->inode);
                }
            }
            if (localFolders.contains(folder.inode))
                continue; // moved elsewhere here: it stays what it was
        }
        const bool holdsServerNames = std::any_of(remote.entries().cbegin(), remote.entries().cend(),
            [&path](const std::unique_ptr<trelk_file_stat_s> &entry) {
                return !entry->encryptedName.isEmpty() && trelk_path_is_below(entry->path, path);
            });
        if (holdsServerNames)
            continue;
        qCInfo(lcEncryptedFolderCheck) << "The encrypted folder" << it.value() << "was taken out here and is plain on the server now:"
                                       << "it is no longer known as encrypted";
        forgotten.append(it.value());
        for (const SyncJournalFileRecord &record : named) {
            if (trelk_path_is_below(record.path, path))
                journal->deleteFileRecord(QString::fromUtf8(record.path));
        }
        for (auto r = remembered.begin(); r != remembered.end();) {
            if (*r == it.key() || r->startsWith(it.key() + QLatin1Char('/')))
                r = remembered.erase(r);
            else
                ++r;
        }
    }
    if (!forgotten.isEmpty())
        storeRemembered(journal, remembered);
    return forgotten;
}

QString EncryptedFolderCheck::knownEncryptedAt(const KestrumPropagator *propagator, const QString &folder)
{
    for (QString at = folder; !at.isEmpty(); at = EncryptedFolder::parentOf(at)) {
        if (propagator->_knownEncryptedFolders.contains(at))
            return at;
    }
    return QString();
}

bool EncryptedFolderCheck::isNeeded(const KestrumPropagator *propagator)
{
    return propagator->account()->capabilities().clientSideEncryptionAvaliable()
        || !propagator->_knownEncryptedFolders.isEmpty();
}

QString EncryptedFolderCheck::unflaggedText(const KestrumPropagator *propagator, const QString &folder, const QString &consequence)
{
    if (!propagator->account()->capabilities().clientSideEncryptionAvaliable()) {
        return tr("The server no longer offers end-to-end encryption, while this device knows the folder %1 as "
                  "encrypted: %2 until it offers it again")
            .arg(folder, consequence);
    }
    // The way out that forgetFoldersTakenOut() follows.
    return tr("The server no longer marks the folder %1 as end-to-end encrypted, while this device knows it as "
              "encrypted: %2, and nothing that was to be encrypted goes up in plain. To sync the folder as the server "
              "has it now, move it out of the sync folder: the server's folder then comes down, and what you put "
              "into it goes up in plain")
        .arg(folder, consequence);
}

void EncryptedFolderCheck::start(const QString &folder)
{
    _folder = folder;
    _parts = folder.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // A server that offers no encryption is not asked; what the journal knows as encrypted stays so.
    if (!_propagator->account()->capabilities().clientSideEncryptionAvaliable())
        return answerPlain();
    next();
}

void EncryptedFolderCheck::answerPlain()
{
    _encryptedAncestor = knownEncryptedAt(_propagator, _folder);
    if (_encryptedAncestor.isEmpty()) {
        emit answered(Result::Plain);
        return;
    }
    qCWarning(lcEncryptedFolderCheck) << "The server does not flag" << _folder << "as encrypted, but the journal knows"
                                      << _encryptedAncestor << "as encrypted";
    emit answered(Result::Unflagged);
}

void EncryptedFolderCheck::next()
{
    const QHash<QString, bool> &known = _propagator->_encryptedFolders;
    if (_parts.isEmpty())
        return answerPlain();
    // The folder itself first: inside an encrypted folder that is the one answer needed.
    if (!known.contains(_folder))
        return ask(_folder);
    if (known.value(_folder)) {
        emit answered(Result::Encrypted);
        return;
    }
    // Then the folders above it, from the top: the first encrypted one ends the search.
    for (int depth = 1; depth < _parts.size(); ++depth) {
        const QString ancestor = QStringList(_parts.mid(0, depth)).join(QLatin1Char('/'));
        if (!known.contains(ancestor))
            return ask(ancestor);
        if (known.value(ancestor)) {
            _encryptedAncestor = ancestor;
            // Only a folder right inside an encrypted one can be an encrypted folder whose making stopped, at
            // whatever depth below the first encrypted folder it lies.
            const QString parent = QStringList(_parts.mid(0, _parts.size() - 1)).join(QLatin1Char('/'));
            if (!_completing && !known.contains(parent))
                return ask(parent);
            if (!_completing && known.value(parent))
                return completeFolder(parent);
            qCInfo(lcEncryptedFolderCheck) << "The folder" << _folder << "lies in the encrypted folder" << ancestor
                                           << "without being encrypted itself";
            emit answered(Result::InsidePlain);
            return;
        }
    }
    answerPlain();
}

// A folder that its encrypted parent's metadata names as a folder was made encrypted by a device of this user,
// and its making stopped before it was marked so: it is marked now, and gets its first metadata from the first
// change made in it. Any other folder stays as it is.
void EncryptedFolderCheck::completeFolder(const QString &parent)
{
    _completing = true;
    const AccountPtr account = _propagator->account();
    const auto fileIdOf = [account, this](const QString &folder, const std::function<void(const QByteArray &)> &next) {
        auto job = new PropfindJob(account, folder);
        job->setProperties({QByteArray(kzNamespaceUri) + ":fileid"});
        connect(job, &PropfindJob::result, this,
            [next](const QVariantMap &values) { next(values.value(QStringLiteral("fileid")).toByteArray()); });
        connect(job, &PropfindJob::finishedWithError, this, [this](QNetworkReply *reply) {
            emit failed(reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0);
        });
        job->start();
    };
    fileIdOf(parent, [this, account, fileIdOf](const QByteArray &parentId) {
        auto job = new GetMetadataApiJob(account, parentId);
        connect(job, &GetMetadataApiJob::error, this, [this](const QByteArray &, int httpStatus) { emit failed(httpStatus); });
        connect(job, &GetMetadataApiJob::jsonReceived, this, [this, account, fileIdOf](const QJsonDocument &json, int status) {
            const FolderMetadata metadata(account, json.toJson(QJsonDocument::Compact), status);
            const QString name = _parts.last();
            const bool named = std::any_of(metadata.files().cbegin(), metadata.files().cend(),
                [&name](const EncryptedFile &file) {
                    return file.encryptedFilename == name && file.mimetype == EncryptedFolder::folderMimeType;
                });
            if (!named) {
                emit answered(Result::InsidePlain);
                return;
            }
            fileIdOf(_folder, [this, account](const QByteArray &folderId) {
                auto flag = new SetEncryptionFlagApiJob(account, folderId);
                connect(flag, &SetEncryptionFlagApiJob::error, this, [this](const QByteArray &, int httpStatus) { emit failed(httpStatus); });
                connect(flag, &SetEncryptionFlagApiJob::success, this, [this] {
                    qCInfo(lcEncryptedFolderCheck) << "Marked" << _folder << "encrypted, as its making had not";
                    _propagator->_encryptedFolders.insert(_folder, true);
                    emit answered(Result::Encrypted);
                });
                flag->start();
            });
        });
        job->start();
    });
}

void EncryptedFolderCheck::ask(const QString &folder)
{
    // Without a parent: the request ends on its own, also when this check is deleted while it runs.
    auto job = new GetFolderEncryptStatusJob(_propagator->account(), folder);
    // The answer names the folder's subfolders too: the next level down is known with it.
    connect(job, &GetFolderEncryptStatusJob::encryptStatusReceived, this, [this](const QMap<QString, bool> &flags) {
        for (auto it = flags.cbegin(); it != flags.cend(); ++it)
            _propagator->_encryptedFolders.insert(it.key().chopped(1), it.value());
    });
    connect(job, &GetFolderEncryptStatusJob::encryptStatusFolderReceived, this, [this](const QString &asked, bool encrypted) {
        _propagator->_encryptedFolders.insert(asked, encrypted);
        next();
    });
    connect(job, &GetFolderEncryptStatusJob::encryptStatusError, this, [this, folder](int status) {
        qCWarning(lcEncryptedFolderCheck) << "Whether" << folder << "is encrypted could not be asked:" << status;
        emit failed(status);
    });
    job->start();
}

} // namespace KZM
