#pragma once

#include "tallowmeresynclib.h"

#include "foldermetadata.h"
#include "syncfileitem.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QObject>
#include <QPointer>

namespace KZM {

class EncryptedFolderSession;
class KestrumPropagator;

/**
 * Prepares the DELETE of a file (or folder) of an encrypted folder and takes its entry out of the folder's
 * metadata after it: joins the run's hold on the folder (EncryptedFolderSession: its lock, names and metadata,
 * shared with the run's other changes of the folder). Emits finished() exactly once, unless stopped; true when the
 * folder is held: it then stays held for the DELETE (which carries folderToken()) and for forgetFile(), until
 * stop() or the step's destruction. A child of the remote-delete job. Main thread.
 */
class TALLOWMERESYNC_EXPORT PropagateRemoteDeleteEncrypted : public QObject
{
    Q_OBJECT
public:
    PropagateRemoteDeleteEncrypted(KestrumPropagator *propagator, SyncFileItemPtr item, QObject *parent);
    ~PropagateRemoteDeleteEncrypted() override;

    void start();
    /** Stops the step (no signal follows): the file no longer holds its folder. */
    void stop();
    /** The token of the folder's lock while the step holds it; empty otherwise. */
    QByteArray folderToken() const;
    /** After finished(true): the folder's metadata has an entry for the file's name on the server. */
    bool named() const { return _named; }
    /** After finished(true): the folder's metadata names the file, by its name on the server or its plain one. */
    bool stillNamed() const { return _named || _namedInPlain; }
    /** After finished(true): the folder on the server held an entry of the file's name when it was listed. */
    bool listed() const { return _listed; }
    /**
     * After finished(true) and the file's DELETE: stores the metadata without the file's entry, under the lock;
     * forgotten() follows, true when the metadata no longer names the file.
     */
    void forgetFile();

Q_SIGNALS:
    void finished(bool success);
    void forgotten(bool success);

private:
    void folderReady();
    void finish(bool success);

    KestrumPropagator *_propagator;
    SyncFileItemPtr _item;
    QString _remoteFolder; // relative to the WebDAV root
    QString _remoteName; // the file's name in it
    QPointer<EncryptedFolderSession> _session;
    bool _named = false;
    bool _namedInPlain = false;
    bool _listed = false;
    bool _finished = false;
    bool _stopped = false;
};

} // namespace KZM
