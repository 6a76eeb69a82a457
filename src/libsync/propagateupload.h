#pragma once

#include "tallowmeresynclib.h"

#include "abstractnetworkjob.h"
#include "kestrumpropagator.h"
#include "syncfileitem.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QIODevice>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVector>

#include <functional>
#include <memory>

namespace KZM {

class PropagateUploadEncrypted;

class BandwidthManager;
class SyncJournalDb;

/**
 * The request body of one upload PUT: one part of a file (a chunk, or a whole small file), handed to the network
 * stack only as fast as the bandwidth hooks allow. The part is read from the file in blocks of at most
 * blockSize bytes, the first when the device is prepared and each further one when the network stack has taken
 * the one before, so that a device holds one block of memory whatever the part's size; a part of at most one
 * block is therefore the file's content as it was when the device was prepared. A file that no longer gives
 * the part's bytes, or that was written to since the device was prepared, ends the request early with
 * readFailed(): a body never mixes two versions of the file. Seeking back (a re-send after a redirect or a
 * dropped connection) hands the same part out again. GUI thread only.
 */
class TALLOWMERESYNC_EXPORT UploadDevice : public QIODevice
{
    Q_OBJECT
public:
    /** Registers with @p manager, when given, which then throttles the device; it may go away first. */
    explicit UploadDevice(BandwidthManager *manager = nullptr);
    ~UploadDevice() override;

    /**
     * Opens @p fileName for the part of up to @p size bytes from @p start, reads the part's first block and
     * opens the device read-only. False when the file cannot be opened or read; errorString() says why. A file
     * ending before @p start gives an empty device.
     */
    bool prepareAndOpen(const QString &fileName, qint64 start, qint64 size);
    /** The most bytes one device sends. */
    static const qint64 maxSize;
    /** The most bytes a device holds in memory at a time. */
    static const qint64 blockSize;

    /**
     * The file could not give the bytes the part had when the device was prepared (it became shorter, or could
     * not be read): the request ended early; errorString() says why.
     */
    bool readFailed() const { return _readFailed; }
    /** The read failed because the file was written to (its size or modification time changed). */
    bool fileChanged() const { return _fileChanged; }

    bool isSequential() const override;
    qint64 size() const override;
    bool seek(qint64 pos) override;
    bool atEnd() const override;
    qint64 bytesAvailable() const override;

    /** Bytes handed to the network stack so far. */
    qint64 readPosition() const { return _read; }
    /** The last non-zero count of sent bytes the PUT reported. */
    qint64 confirmedProgress() const { return _progress; }

    // Bandwidth hooks. Where more data may flow, a queued readyRead() tells the network stack to ask again.
    /** What a limited device may still hand out. */
    void giveBandwidthQuota(qint64 quota);
    qint64 bandwidthQuota() const { return _bandwidthQuota; }
    void setBandwidthLimited(bool limited);
    void setChoked(bool choked);
    bool isBandwidthLimited() const { return _bandwidthLimited; }
    bool isChoked() const { return _choked; }

public Q_SLOTS:
    /** Connected to the PUT job's uploadProgress(); reports with a zero value are ignored. */
    void slotJobUploadProgress(qint64 sent, qint64 total);

protected:
    qint64 readData(char *data, qint64 maxlen) override;
    qint64 writeData(const char *data, qint64 len) override;

private:
    void emitReadyReadLater();
    /**
     * Loads the block that holds the part's byte at @p position; false when the file did not give it or was
     * written to since prepareAndOpen().
     */
    bool loadBlock(qint64 position);

    struct Stamp
    {
        qint64 size = -1;
        qint64 mtimeNs = -1;
        bool operator==(const Stamp &other) const { return size == other.size && mtimeNs == other.mtimeNs; }
    };
    Stamp stamp() const;

    QFile _file;
    qint64 _start = 0; // of the part in the file
    qint64 _size = 0; // of the part
    Stamp _prepared; // of the file when the device was prepared
    QByteArray _block; // the part's bytes from _blockStart on
    qint64 _blockStart = 0;
    bool _readFailed = false;
    bool _fileChanged = false;
    QPointer<BandwidthManager> _bandwidthManager;
    bool _registered = false;
    qint64 _read = 0;
    qint64 _bandwidthQuota = 0;
    qint64 _progress = 0;
    bool _bandwidthLimited = false;
    bool _choked = false;
};

/**
 * PUT of one request body (a whole file or one chunk) with a map of headers, sent in name order. Interprets
 * nothing: the creator reads status, headers and errors from reply() in its slot of finishedSignal(). Owns the
 * body device (it lives on with the reply while the request needs it). Deletes itself after reporting.
 */
class TALLOWMERESYNC_EXPORT PUTFileJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    /** PUT of @p path below the WebDAV URL. */
    PUTFileJob(AccountPtr account, const QString &path, std::unique_ptr<QIODevice> device,
        const QMap<QByteArray, QByteArray> &headers, int chunk, QObject *parent = nullptr);
    /** PUT of an absolute URL; an invalid one falls back to the WebDAV URL. */
    PUTFileJob(AccountPtr account, const QUrl &url, std::unique_ptr<QIODevice> device,
        const QMap<QByteArray, QByteArray> &headers, int chunk, QObject *parent = nullptr);
    ~PUTFileJob() override;

    void start() override;

    int chunkIndex() const { return _chunk; }
    /** The request body; null once the finished reply released it. */
    QIODevice *bodyDevice() const { return _device; }
    /** Milliseconds since the request went out; -1 before. */
    qint64 millisecondsSinceSend() const { return _requestTimer.isValid() ? _requestTimer.elapsed() : -1; }

Q_SIGNALS:
    void finishedSignal();
    void uploadProgress(qint64 sent, qint64 total);

protected:
    bool finished() override;

private:
    QPointer<QIODevice> _device;
    QMap<QByteArray, QByteArray> _headers;
    QUrl _url;
    QElapsedTimer _requestTimer;
    int _chunk;
};

/**
 * Follows an upload the server finishes asynchronously: asks the poll path (on the account's server) again
 * and again, after a pause that grows, until the answer is final, then writes the outcome into the item:
 * status, error text, file id, ETag and response time. A final outcome removes the item's poll entry from the
 * journal; a fatal one, a 503, an unreadable answer, one stopped for what it brought (ReplyGuard) and a
 * connection dropped again and again keep it for the next run. Reports once with finishedSignal(), then deletes
 * itself.
 */
class TALLOWMERESYNC_EXPORT PollJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    PollJob(AccountPtr account, const QString &path, const SyncFileItemPtr &item, SyncJournalDb *journal,
        const QString &localPath, QObject *parent = nullptr);

    /** The pause before the first repeated request, doubled for each further one up to longestPauseMsec. */
    static int firstPauseMsec;
    static int longestPauseMsec;
    /** Requests in a row that may end without an answer before the item ends with a normal error. */
    static constexpr int maximumDroppedConnections = 5;

    void start() override;

    SyncFileItemPtr item() const { return _item; }

Q_SIGNALS:
    void finishedSignal();

protected:
    bool finished() override;

private:
    void removePollInfo();
    bool finishWithError(SyncFileItem::Status status, const QString &text);
    void pollAgainLater();

    SyncJournalDb *_journal;
    QString _localPath;
    SyncFileItemPtr _item;
    int _pauseMsec = 0;
    int _droppedConnections = 0;
};

/**
 * What both upload protocols share for one file: the guards before anything is sent (name clash, known folder
 * quota), deleting a remote item a type change replaces, the content and transmission checksums, the last
 * checks of the local file (still there, unchanged, old enough), the headers of every upload PUT, polling a
 * server that finishes an upload later, the journal record at the end, and error handling. The protocol itself
 * is a subclass's doStartUpload(). Ends the item once in done().
 */
class TALLOWMERESYNC_EXPORT PropagateUploadFileCommon : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateUploadFileCommon(KestrumPropagator *propagator, const SyncFileItemPtr &item);
    ~PropagateUploadFileCommon() override;

    /** Whatever stands at the path on the server is deleted first, and no "If-Match" is sent. */
    void setDeleteExisting(bool enabled) { _deleteExisting = enabled; }

    void start() override;
    bool isLikelyFinishedQuickly() override;

protected:
    /** What is sent: the path relative to the sync folder, its absolute local path and its size. */
    struct UploadFileInfo
    {
        QString _file;
        QString _path;
        quint64 _size = 0;
    };

    /** Sends the file; called once, after the checks, holding no transfer slot. */
    virtual void doStartUpload() = 0;

    /** Aborts what of the upload still runs (synchronously), then ends the job. */
    void done(SyncFileItem::Status status, const QString &errorString = QString()) override;

    /** The headers of every upload PUT. */
    QMap<QByteArray, QByteArray> headers();

    /** The file is complete on the server: quota guess, journal record, success. */
    void finalize();
    /** The server answered 202: follow @p path until the upload is final, then finalize(). */
    void startPollJob(const QString &path);
    /** A request of this upload failed; the item's HTTP code is set already. Ends the job. */
    void commonErrorHandling(AbstractNetworkJob *job);
    /**
     * When @p job failed because its body could not be read from the local file, ends the upload with a soft
     * error (the file changed or went while it was sent) and returns true; false for any other failure.
     */
    bool handleBodyReadFailure(PUTFileJob *job);
    /** Gives the request that completes a large file more time: three minutes per gigabyte, at most 30. */
    static void adjustLastJobTimeout(AbstractNetworkJob *job, quint64 fileSize);
    /** Aborts the running requests that @p mayAbortJob allows; an asynchronous abort reports when they ended. */
    void abortNetworkJobs(AbortType abortType, const std::function<bool(AbstractNetworkJob *job)> &mayAbortJob);
    /**
     * Whether a resume point stored with @p modtime and @p contentChecksum was made for the file as it is now:
     * the same time, and the same content where both checksums are known.
     */
    bool isResumeOfThisVersion(qint64 modtime, const QByteArray &contentChecksum) const;
    /**
     * @p chunkSize, or the default when the settings gave a size that no upload can use (0 or less); at most
     * what an upload device holds.
     */
    static qint64 usableChunkSize(qint64 chunkSize);
    /**
     * Whether chunks may be sent several at a time: not when the server says no, as "KESTRUM_PARALLEL_CHUNK"
     * says when set, else from server version 8.0.3 on.
     */
    static bool parallelChunksAllowed(const Account &account);
    /** Tracks @p job in the network jobs list until it is destroyed. */
    void addNetworkJob(AbstractNetworkJob *job);
    bool isUploadFinished() const { return _finished; }

    QVector<AbstractNetworkJob *> _jobs;
    bool _finished = false;
    bool _deleteExisting = false;
    UploadFileInfo _fileToUpload;
    QByteArray _transmissionChecksumHeader;
    std::unique_ptr<PropagateUploadEncrypted> _uploadEncryptedHelper;
    bool _uploadingEncrypted = false;

protected Q_SLOTS:
    void slotJobDestroyed(QObject *job);

private Q_SLOTS:
    void slotComputeContentChecksum();
    void slotComputeTransmissionChecksum(const QByteArray &contentChecksumType, const QByteArray &contentChecksum);
    void slotStartUpload(const QByteArray &transmissionChecksumType, const QByteArray &transmissionChecksum);
    void slotPollFinished();
    void slotMetadataFailed();

private:
    void setupUnencryptedFile();
    void setupEncryptedFile(const QString &path, const QString &filename, qulonglong size);
    void startUploadFile();
    void checkResettingErrors();
    /** @p job is a PUT whose body had begun to go out. */
    static bool bodyWasSending(AbstractNetworkJob *job);
    static QString closedDuringUploadText(const QNetworkReply *reply);
};

/**
 * Upload for servers without new chunking, and for files up to one chunk: a single PUT of the whole file, or
 * numbered fixed-size chunks that the server puts together when the last one arrives. Chunks other than the
 * last may run in parallel; the journal keeps the next chunk so that a later run resumes.
 */
class TALLOWMERESYNC_EXPORT PropagateUploadFileV1 : public PropagateUploadFileCommon
{
    Q_OBJECT
public:
    using PropagateUploadFileCommon::PropagateUploadFileCommon;

public Q_SLOTS:
    void abort(KZM::PropagatorJob::AbortType abortType) override;

protected:
    void doStartUpload() override;

private Q_SLOTS:
    void startNextChunk();
    void slotPutFinished();
    void slotUploadProgress(qint64 sent, qint64 total);

private:
    qint64 chunkSize() const;

    int _startChunk = 0;
    int _currentChunk = 0;
    int _chunkCount = 0;
    uint _transferId = 0;
};

/**
 * Upload in chunks into an upload folder on the server, assembled by one MOVE once every chunk arrived. Chunks
 * may be sent several at a time, as far as the propagator's transfer slots allow. The chunk size adapts to the
 * target duration per chunk, within what a cut may cost (chunkCap()). An interrupted upload resumes: the
 * journal keeps the folder's transfer id, and the chunks that form an unbroken run from chunk 0 are kept.
 */
class TALLOWMERESYNC_EXPORT PropagateUploadFileNG : public PropagateUploadFileCommon
{
    Q_OBJECT
public:
    using PropagateUploadFileCommon::PropagateUploadFileCommon;

    struct ServerChunkInfo
    {
        qint64 size = 0;
        QString originalName;
    };

public Q_SLOTS:
    void abort(KZM::PropagatorJob::AbortType abortType) override;

protected:
    void doStartUpload() override;

private Q_SLOTS:
    void slotPropfindIterate(const QString &name, const QMap<QString, QString> &properties);
    void slotPropfindFinished();
    void slotPropfindFinishedWithError();
    void slotDeleteJobFinished();
    void slotMkColFinished(QNetworkReply::NetworkError error);
    void slotPutFinished();
    void slotMoveJobFinished();
    void slotUploadProgress(qint64 sent, qint64 total);

private:
    /** A chunk PUT on its way: its size and what of it was sent so far. */
    struct RunningChunk
    {
        quint64 size = 0;
        quint64 sent = 0;
    };

    /** The URL of chunk @p chunk, or of the upload folder for -1. */
    QUrl chunkUrl(int chunk = -1) const;
    void startNewUpload();
    /** Sends further chunks while transfer slots are free; once every chunk arrived, the MOVE. */
    void startNextChunk();
    /** Sends the chunk at _sent; false when the upload ended. */
    bool startChunk();
    /**
     * The largest chunk this upload sends. The server keeps only whole chunks, so a cut costs the chunks on
     * their way: each at most a tenth of the file once the chunks have grown, and no larger than the initial
     * chunk size when the upload resumes one that was cut before.
     */
    quint64 chunkCap() const;
    void startAssembly();

    quint64 _sent = 0; // bytes on the server or on their way: the offset of the next chunk
    quint64 _confirmed = 0; // bytes of chunks the server acknowledged
    uint _transferId = 0;
    int _currentChunk = 0;
    bool _resumed = false; // an earlier attempt of this upload did not finish
    QHash<PUTFileJob *, RunningChunk> _runningChunks;
    bool _removeJobError = false;
    QMap<int, ServerChunkInfo> _serverChunks;
};

} // namespace KZM
