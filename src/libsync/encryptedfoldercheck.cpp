#include "encryptedfoldercheck.h"

#include "clientsideencryptionjobs.h"
#include "foldermetadata.h"
#include "kestrumpropagator.h"
#include "networkjobs.h"

#include <QJsonDocument>

#include <QLoggingCategory>

namespace KZM {

Q_LOGGING_CATEGORY(lcEncryptedFolderCheck, "corbelle.sync.propagator.encryptedfolder", QtInfoMsg)

EncryptedFolderCheck::EncryptedFolderCheck(KestrumPropagator *propagator, QObject *parent)
    : QObject(parent)
    , _propagator(propagator)
{
}

void EncryptedFolderCheck::start(const QString &folder)
{
    _folder = folder;
    _parts = folder.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    next();
}

void EncryptedFolderCheck::next()
{
    const QHash<QString, bool> &known = _propagator->_encryptedFolders;
    if (_parts.isEmpty()) {
        emit answered(Result::Plain);
        return;
    }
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
            qCInfo(lcEncryptedFolderCheck) << "The folder" << _folder << "lies in the encrypted folder" << ancestor
                                           << "without being encrypted itself";
            if (depth == _parts.size() - 1 && !_completing)
                return completeFolder();
            emit answered(Result::InsidePlain);
            return;
        }
    }
    emit answered(Result::Plain);
}

// A folder that its encrypted parent's metadata names was made encrypted here, and its making stopped before
// it was marked so: it is marked now. Any other folder stays as it is.
void EncryptedFolderCheck::completeFolder()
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
    fileIdOf(_encryptedAncestor, [this, account, fileIdOf](const QByteArray &parentId) {
        auto job = new GetMetadataApiJob(account, parentId);
        connect(job, &GetMetadataApiJob::error, this, [this](const QByteArray &, int httpStatus) { emit failed(httpStatus); });
        connect(job, &GetMetadataApiJob::jsonReceived, this, [this, account, fileIdOf](const QJsonDocument &json, int status) {
            const FolderMetadata metadata(account, json.toJson(QJsonDocument::Compact), status);
            const QString name = _parts.last();
            const bool named = std::any_of(metadata.files().cbegin(), metadata.files().cend(),
                [&name](const EncryptedFile &file) { return file.encryptedFilename == name; });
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
