#pragma once

#include "tallowmeresynclib.h"

#include "abstractnetworkjob.h"
#include "encodedbody.h"
#include "kestrumpropagator.h"
#include "stallwatch.h"
#include "syncfileitem.h"
#include "syncjournalfilerecord.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QElapsedTimer>
#include <QHash>

#include <memory>
#include <deque>
#include <vector>
#include <QFile>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QUrl>

class QIODevice;
class QNetworkReply;

namespace KZM {

class PropagateDownloadEncrypted;
class BackgroundChecksums;

class BandwidthManager;

/** The ETag of a header value: without a weak "W/" prefix, "-gzip" and surrounding double quotes; empty for null. */
TALLOWMERESYNC_EXPORT QByteArray parseEtag(const char *header);

/** The parsed "KZ-ETag" of @p reply, else its parsed "ETag"; the one way transfer jobs read an ETag. */
TALLOWMERESYNC_EXPORT QByteArray getEtagFromReply(QNetworkReply *reply);

/**
 * The GET of one file: appends the response body to a device its owner opened (a partial download's file),
 * resuming at a byte offset with a range request. Nothing is written before the response headers passed the
 * checks: a 2xx status, an ETag (the expected one when resuming), a content range that starts where the file
 * ends. A server that ignores the range empties the device and the whole file follows. One that sends more than
 * the expected size, or stalls, is cut off. Reading can be paused and metered by the bandwidth hooks. Reports once with finishedSignal(), then deletes itself; the owner reads
 * the outcome (reply, errorStatus(), errorString(), etag(), lastModified(), resumeStart()) inside its slot.
 * GUI thread only.
 */
class TALLOWMERESYNC_EXPORT GETFileJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    /** GET of @p path below the WebDAV URL into @p device (not owned; open for appending). */
    GETFileJob(AccountPtr account, const QString &path, QIODevice *device,
        const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtagForResume, quint64 resumeStart,
        QObject *parent = nullptr);
    /** GET of a direct download URL the server announced; no ETag is required from it. */
    GETFileJob(AccountPtr account, const QUrl &url, QIODevice *device, const QMap<QByteArray, QByteArray> &headers,
        const QByteArray &expectedEtagForResume, quint64 resumeStart, QObject *parent = nullptr);
    ~GETFileJob() override;

    /**
     * What an unthrottled reply may hold unread, so that the network thread hands the body over in large pieces
     * (few wake-ups, few writes) while what a download holds in memory stays bounded.
     */
    static constexpr qint64 unthrottledReadBufferSize = 1024 * 1024;

    void start() override;

    /** The job's own error text when it set one, else the base job's. */
    QString errorString() const;
    void setErrorString(const QString &text) { _errorString = text; }
    SyncFileItem::Status errorStatus() const { return _errorStatus; }
    void setErrorStatus(SyncFileItem::Status status) { _errorStatus = status; }

    /** The parsed ETag of the response; empty for a direct download. */
    QByteArray etag() const { return _etag; }
    /** The response's Last-Modified in seconds since the epoch, 0 without one. */
    qint64 lastModified() const { return _lastModified; }
    /** Where the body starts in the file: the requested offset, or 0 once a server ignored the range. */
    quint64 resumeStart() const { return _resumeStart; }
    bool isDirectDownload() const { return !_directDownloadUrl.isEmpty(); }
    /** The server answered the range request from another offset: the partial file cannot be continued. */
    bool wrongContentRange() const { return _wrongContentRange; }
    /**
     * The file may not grow beyond @p bytes, the size the listing gave for the version @p etag: a server that
     * sends more is cut off before the extra bytes reach the device. A response with another ETag (the file
     * changed since the listing) is held to its own Content-Length instead, when it has one, and is announced
     * with newerVersionAnnounced() first. Negative: no bound. Call before start().
     */
    void setExpectedFileSize(qint64 bytes, const QByteArray &etag)
    {
        _expectedFileSize = bytes;
        _listedEtag = etag;
    }
    /** Stops the transfer with @p text and @p status; nothing more reaches the device. */
    void failWith(const QString &text, SyncFileItem::Status status = SyncFileItem::NormalError);
    /** The partial file is no start of the file to continue: more than expected arrived, or writing failed. */
    bool partialFileUnusable() const { return _partialFileUnusable; }
    /**
     * The Content-Encoding of the body written to the device (bodyEncoding()); empty for none. Such bytes are
     * only the file once checked (judgeEncodedBody()).
     */
    QByteArray bodyEncoding() const { return _bodyEncoding; }

    /** Bytes of the file on disk so far, for bandwidth measuring. */
    qint64 currentDownloadPosition() const;

    /**
     * Checksums of these types are computed over the body while it is written, when it starts at the file's
     * first byte; call before start().
     */
    void setChecksumTypes(const QByteArrayList &types);
    /**
     * Type to checksum of the whole file, when the body was written from its first byte; empty otherwise.
     * Ends the computation: call once, after the job finished.
     */
    QHash<QByteArray, QByteArray> takeChecksums();

    /** The manager that throttles this job from start() on; call before start(). May go away first. */
    void setBandwidthManager(BandwidthManager *manager);

    // Bandwidth hooks: each one takes effect through a queued read, never from inside the call.
    void setBandwidthLimited(bool limited);
    void setChoked(bool choked);
    /**
     * Replaces (does not add to) what a limited job may still read. The reply then holds no more unread than
     * the quota (at least 1 KiB), so that the server waits rather than fill the buffers beyond it.
     */
    void giveBandwidthQuota(qint64 quota);
    /** What a limited job may still read. */
    qint64 bandwidthQuota() const { return _bandwidthQuota; }
    bool isBandwidthLimited() const { return _bandwidthLimited; }
    bool isChoked() const { return _bandwidthChoked; }

Q_SIGNALS:
    void finishedSignal();
    void downloadProgress(qint64 received, qint64 total);
    /**
     * The response holds a newer version than the listed one, of @p fileSize bytes in all; emitted before any
     * of it is written. A receiver may stop it with failWith().
     */
    void newerVersionAnnounced(qint64 fileSize);

protected:
    void newReplyHook(QNetworkReply *reply) override;
    bool finished() override;
    void onTimedOut() override;

private Q_SLOTS:
    void slotReadyRead();
    void slotMetaDataChanged();

private:
    bool exceedsExpectedFileSize(qint64 more) const;
    // A buffer of @p size bytes for the next piece of the body.
    QByteArray pieceBuffer(int size);
    qint64 readBufferSize() const;
    /** Whether the finish waits for the checksums to take in the last bytes; a failed transfer drops them. */
    bool checksumsPending();
    void scheduleRead();
    void applyReadBufferSize();
    void reportFinished();
    void unregisterFromBandwidthManager();

    QIODevice *_device;
    QMap<QByteArray, QByteArray> _headers;
    QString _errorString;
    QByteArray _expectedEtagForResume;
    quint64 _resumeStart;
    SyncFileItem::Status _errorStatus = SyncFileItem::NoStatus;
    QUrl _directDownloadUrl;
    QByteArray _etag;
    bool _bandwidthLimited = false;
    bool _bandwidthChoked = false;
    qint64 _bandwidthQuota = 0;
    qint64 _grantedQuota = 0; // the last quota handed over, before any of it was read
    QPointer<BandwidthManager> _bandwidthManager;
    bool _hasEmittedFinishedSignal = false;
    bool _readScheduled = false; // a queued slotReadyRead() is on its way
    qint64 _lastModified = 0;
    bool _saveBodyToFile = false;
    bool _wrongContentRange = false;
    qint64 _expectedFileSize = -1;
    QByteArray _listedEtag;
    qint64 _written = 0; // of this response
    QByteArray _bodyEncoding; // of this response, once its body goes to the device
    qint64 _dropped = 0; // bytes read that went nowhere, of all responses
    bool _partialFileUnusable = false;
    StallWatch _stallWatch;
    QByteArrayList _checksumTypes;
    std::unique_ptr<BackgroundChecksums> _checksums; // null unless the body starts the file
    std::deque<QByteArray> _lentBuffers; // read buffers, oldest first; those lent to the checksums are ours again once they let go
};

/**
 * The name of the hidden file a download of @p path (relative to the sync folder) is written to before it
 * replaces the file: "." + the name + ".~" + a random hexadecimal number, relative to the sync folder. The name
 * is cut so that it stays within the file-name limit of the local file system and, with the sync folder's path
 * @p localDir (ending in "/") given, the whole path within the system's path limit. It lies in the same folder
 * as the file, or in the sync folder itself when no name fits there.
 */
TALLOWMERESYNC_EXPORT QString createDownloadTmpFileName(const QString &path, const QString &localDir = QString());

/** Whether the file name @p name (without folder) has the form of the names createDownloadTmpFileName() gives. */
TALLOWMERESYNC_EXPORT bool isDownloadTmpFileName(const QString &name);

/**
 * The item job that brings one file from the server: into a hidden temporary file next to the target (resumed
 * across runs through the journal's partial-download entry), checked against the length and checksum the
 * server announced, then renamed over the target with the server's modification time. A local file that is a
 * real conflict is moved aside first; one that changed since discovery is never replaced. Ends the item in
 * done() and writes its journal record.
 */
class TALLOWMERESYNC_EXPORT PropagateDownloadFile : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateDownloadFile(KestrumPropagator *propagator, const SyncFileItemPtr &item);
    ~PropagateDownloadFile() override;

    void start() override;
    bool isLikelyFinishedQuickly() override;
    /** Bytes the running transfer still has to write. */
    qint64 committedDiskSpace() const override;

    /** A folder standing where the file goes is removed (or moved aside) first: a folder became a file. */
    void setDeleteExistingFolder(bool enabled) { _deleteExistingFolder = enabled; }

public Q_SLOTS:
    void abort(KZM::PropagatorJob::AbortType abortType) override;

private Q_SLOTS:
    void conflictChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum);
    void startDownload();
    void slotGetFinished();
    void transmissionChecksumValidated(const QByteArray &checksumType, const QByteArray &checksum);
    void contentChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum);
    void downloadFinished();
    void slotDownloadProgress(qint64 received, qint64 total);
    void slotNewerVersionAnnounced(qint64 fileSize);
    void slotChecksumFail(const QString &errorMessage);

private:
    void startAfterIsEncryptedIsChecked();
    QString remotePath() const;
    /** The local file @p fn at the item's path, unchanged by time and size, holds other bytes than recorded. */
    bool editedUnseen(const QString &fn) const;
    /** Ends the item after the transfer; a decrypted temporary file goes. */
    void failAfterDecryption(SyncFileItem::Status status, const QString &error);
    bool removeExistingFolder();
    /** True when the free-space rule refuses the transfer now; @p status and @p text then end the item. */
    bool lacksDiskSpace(SyncFileItem::Status *status, QString *text);
    void handleGetError(GETFileJob *job);
    /**
     * A body that came with a Content-Encoding is the file only once checked (as sent, or decoded) against
     * @p check; then checkDownloadedFile() goes on.
     */
    void judgeBody(const EncodedBodyCheck &check, bool sameEtag, const QByteArray &checksumHeader);
    /**
     * The transfer's file is checked: not empty, the listed size where the listed version (@p sameEtag) came, and
     * @p checksumHeader, the checksum the answer gave.
     */
    void checkDownloadedFile(bool sameEtag, const QByteArray &checksumHeader);
    void validateChecksum(const QByteArray &checksumHeader);
    void discardTemporaryFile();
    /** Records the file and ends the item; @p conflictText says what a conflict did. */
    void updateMetadata(bool isConflict, const QString &conflictText = QString());
    /** Whether the server would take the local file's edit in place of its own version. */
    bool serverTakesLocalEdit() const;
    /** The downloaded content is the one the journal last synced (@p record: that record). */
    bool holdsLastSyncedContent(SyncJournalFileRecord *record) const;
    /** Ends a conflict whose server side is the synced content: the local file stays and is uploaded. */
    void uploadLocalEdit(SyncJournalFileRecord synced);

    quint64 _resumeStart = 0;
    qint64 _downloadProgress = 0;
    qint64 _announcedSize = -1; // of a newer version than the listed one
    QPointer<GETFileJob> _job;
    QFile _tmpFile;
    bool _deleteExistingFolder = false;
    ConflictRecord _conflictRecord;
    QElapsedTimer _stopwatch;
    std::unique_ptr<PropagateDownloadEncrypted> _downloadEncryptedHelper;
    bool _isEncrypted = false;
    QString _downloadInfoKey;
    QHash<QByteArray, QByteArray> _streamedChecksums; // of the transfer that just ended, when it wrote the whole file
};

} // namespace KZM
