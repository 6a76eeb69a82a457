/*
 * Brackets the DELETE of one entry of an encrypted folder. start() joins the folder's session,
 * folderReady() looks the entry up in the session's listing and metadata, and finished() lets the
 * parent job send its request. The session stays joined meanwhile, so that folderToken() can serve
 * the DELETE and forgetFile() can drop the metadata entry afterwards. Once stop() has run, no
 * signal is emitted.
 */
#include "propagateremotedeleteencrypted.h"

#include "account.h"
#include "clientsideencryption.h"
#include "clientsideencryptionjobs.h"
#include "kestrumpropagator.h"
#include "networkjobs.h"
#include "encryptedfoldersession.h"
#include "propagateuploadencrypted.h"

#include <QFileInfo>
#include <QLoggingCategory>

namespace KZM {

Q_LOGGING_CATEGORY(lcPropagateRemoteDeleteEncrypted, "corbelle.sync.propagator.remove.encrypted", QtInfoMsg)

PropagateRemoteDeleteEncrypted::PropagateRemoteDeleteEncrypted(KestrumPropagator *propagator, SyncFileItemPtr item,
    QObject *parent)
    : QObject(parent)
    , _propagator(propagator)
    , _item(std::move(item))
{
}

PropagateRemoteDeleteEncrypted::~PropagateRemoteDeleteEncrypted()
{
    // After an earlier stop() this is harmless: _session is already null, so leave() is not called
    // twice.
    stop();
}

void PropagateRemoteDeleteEncrypted::start()
{
    _remoteFolder = EncryptedFolder::remoteFolderOf(_propagator, *_item);
    // For "a/b/9f3c" this gives "9f3c", the form in which metadata entries are compared.
    _remoteName = QFileInfo(_item->encryptedFileName).fileName();
    // The run's changes of the folder share its lock and metadata.
    _session = EncryptedFolderSession::of(_propagator, _remoteFolder, EncryptedFolder::serverFolderOf(_propagator, *_item));
    _session->join(this, qobject_cast<PropagatorJob *>(parent()), [this] { folderReady(); }, [this](const QString &why) {
        qCWarning(lcPropagateRemoteDeleteEncrypted) << "The encrypted folder of" << _item->file << "cannot be changed:" << why;
        // Cleared before finish(), because the parent sends the DELETE even after finished(false):
        // folderToken() is then empty and the request carries no "e2e-token" header.
        _session.clear();
        finish(false);
    });
}

void PropagateRemoteDeleteEncrypted::folderReady()
{
    if (_stopped || !_session)
        return;
    _listed = _session->holds(_remoteName);
    // The entry is the one of the name the file has on the server.
    const QString plainName = _item->file.mid(_item->file.lastIndexOf(QLatin1Char('/')) + 1);
    // No early exit, as the two names may match different entries. An entry with only the plain
    // name sets _namedInPlain alone: forgetFile() removes nothing for it, but the parent then
    // refuses to take a 404 as done.
    for (const EncryptedFile &file : _session->metadata().files()) {
        if (file.encryptedFilename == _remoteName)
            _named = true;
        if (file.filename == plainName)
            _namedInPlain = true;
    }
    // The file goes first, then its entry: an entry without its file is a leftover that harms nothing, a file
    // without its entry could never be read again.
    finish(true);
}

QByteArray PropagateRemoteDeleteEncrypted::folderToken() const
{
    return _session ? _session->token() : QByteArray();
}

void PropagateRemoteDeleteEncrypted::forgetFile()
{
    if (_stopped || !_session)
        return;
    _session->noteGone(_remoteName);
    if (!_named) {
        emit forgotten(true);
        return;
    }
    qCDebug(lcPropagateRemoteDeleteEncrypted) << "Metadata updated, sending to the server.";
    _session->change(this, {}, {_remoteName}, [this](bool stored, int httpStatus) {
        if (!stored)
            qCWarning(lcPropagateRemoteDeleteEncrypted) << "The metadata of" << _remoteFolder << "still names the deleted"
                                                        << _remoteName << httpStatus;
        if (!_stopped)
            emit forgotten(stored);
    });
}

void PropagateRemoteDeleteEncrypted::stop()
{
    // Set before leave(), so that a callback running from there on emits nothing.
    _stopped = true;
    if (_session)
        _session->leave(this);
    _session.clear();
}

void PropagateRemoteDeleteEncrypted::finish(bool success)
{
    if (_finished || _stopped)
        return;
    _finished = true;
    emit finished(success);
}

} // namespace KZM
