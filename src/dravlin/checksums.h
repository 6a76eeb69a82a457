#pragma once

// Checksums of local files and their header form "TYPE:hexdigest" (SHA1, SHA256, MD5, ADLER32).

#include "dravlinlib.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QHash>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

template <typename T>
class QFutureWatcher;

namespace KZM {

/** "type:checksum"; empty when either is empty. */
DRAVLIN_EXPORT QByteArray makeChecksumHeader(const QByteArray &checksumType, const QByteArray &checksum);

/**
 * Splits @p header at its first ":". An empty header gives empty parts and true; a header without type or
 * checksum gives empty parts and false.
 */
DRAVLIN_EXPORT bool parseChecksumHeader(const QByteArray &header, QByteArray *checksumType, QByteArray *checksum);

/** The type part of @p header, empty when there is none. */
DRAVLIN_EXPORT QByteArray parseChecksumHeaderType(const QByteArray &header);

/**
 * The best checksum this client can check in @p checksums: a plain header ("KZ-Checksum") or a listing's
 * raw property text holding several, e.g. "<checksum>SHA1:… MD5:…</checksum>". Preference: the content
 * type, SHA256, MD5, ADLER32. Returned with the type in upper case and the digest in lower case; empty
 * when none is usable.
 */
DRAVLIN_EXPORT QByteArray findBestChecksum(const QByteArray &checksums);

/** The type of the content checksum stored in the journal. */
DRAVLIN_EXPORT QByteArray contentChecksumType();

/** Whether uploads compute a transmission checksum of the server's type when it differs from the content type. */
DRAVLIN_EXPORT bool uploadChecksumEnabled();

/**
 * A checksum computed piece by piece while the bytes pass by (a download being written), so that the file
 * need not be read again. Not thread-safe; a plain value held by one owner.
 */
class DRAVLIN_EXPORT RunningChecksum
{
public:
    /** An unknown or empty type gives an invalid object: it takes data and results in an empty checksum. */
    explicit RunningChecksum(const QByteArray &checksumType);
    ~RunningChecksum();
    RunningChecksum(const RunningChecksum &) = delete;
    RunningChecksum &operator=(const RunningChecksum &) = delete;

    QByteArray checksumType() const { return _type; }
    bool isValid() const;
    /** Starts over, as if no data had been added. */
    void reset();
    /** False once a digest step failed; the result is then empty. */
    bool addData(const char *data, qint64 size);
    /** The checksum (lower-case hex) of everything added since the start; empty when invalid or failed. */
    QByteArray result();

private:
    struct Private;
    QByteArray _type;
    std::unique_ptr<Private> d;
};

/**
 * Running checksums of one or more types computed on the thread pool from the pieces handed over, in their order,
 * so that the thread that writes the bytes only hands them on. Used from one thread; @p drained runs on a pool
 * thread each time every piece handed over was taken in (the owner may then hand over more, or read results()),
 * never once the object is deleted.
 */
class DRAVLIN_EXPORT BackgroundChecksums
{
public:
    BackgroundChecksums(const QByteArrayList &checksumTypes, std::function<void()> drained);
    /** Drops the pieces not yet taken in, without waiting for the one being taken in. */
    ~BackgroundChecksums();
    BackgroundChecksums(const BackgroundChecksums &) = delete;
    BackgroundChecksums &operator=(const BackgroundChecksums &) = delete;

    /**
     * Pieces are taken in once enough of them gathered, to wake the pool seldom. flush() takes in a rest of less
     * on the calling thread; while a pool thread takes pieces in, it takes in the rest too.
     */
    void addData(const QByteArray &piece);
    void flush();
    /** Bytes handed over and not yet taken in. */
    qint64 pendingBytes() const;
    /** Type to checksum of every piece handed over, without the failed types; empty while bytes are pending. */
    QHash<QByteArray, QByteArray> results();

private:
    struct State;
    std::shared_ptr<State> d; // shared with the pool task, which may outlive this object
};

/** The checksum of a file, computed on the calling thread; empty for an unknown type or an unreadable file. */
DRAVLIN_EXPORT QByteArray computeChecksum(const QString &filePath, const QByteArray &checksumType);

/**
 * Computes the checksum of a file on the thread pool and reports it on the thread this object lives in.
 * The object may be deleted while computing: it then reports nothing and the computation stops early.
 */
class DRAVLIN_EXPORT ComputeChecksum : public QObject
{
    Q_OBJECT

public:
    explicit ComputeChecksum(QObject *parent = nullptr);
    ~ComputeChecksum() override;

    void setChecksumType(const QByteArray &checksumType);
    QByteArray checksumType() const { return _checksumType; }

    /**
     * Starts computing the checksum of @p filePath. done() follows exactly once, never from within this
     * call; with an empty type, an unknown type or an unreadable file the checksum is empty.
     */
    void start(const QString &filePath);

signals:
    void done(const QByteArray &checksumType, const QByteArray &checksum);

private:
    QByteArray _checksumType;
    QFutureWatcher<QByteArray> *_watcher = nullptr;
    std::shared_ptr<std::atomic<bool>> _cancelled;
};

/**
 * Checks a downloaded file against the checksum header the server sent, off the calling thread; reports
 * on the thread this object lives in. An empty header validates.
 */
class DRAVLIN_EXPORT ValidateChecksumHeader : public QObject
{
    Q_OBJECT

public:
    explicit ValidateChecksumHeader(QObject *parent = nullptr);

    /**
     * Emits exactly one of the signals later, never from within this call. A checksum of the header's type in
     * @p known (type to checksum of the whole file) is taken as it is instead of reading the file.
     */
    void start(const QString &filePath, const QByteArray &checksumHeader,
        const QHash<QByteArray, QByteArray> &known = QHash<QByteArray, QByteArray>());

signals:
    void validated(const QByteArray &checksumType, const QByteArray &checksum);
    void validationFailed(const QString &errorMessage);

private:
    void slotChecksumCalculated(const QByteArray &checksumType, const QByteArray &checksum);

    QByteArray _expectedChecksum;
};

/** The sync core's checksum hook: tells a touched but unchanged local file from a changed one. */
class DRAVLIN_EXPORT TrelkChecksumHook : public QObject
{
    Q_OBJECT

public:
    explicit TrelkChecksumHook(QObject *parent = nullptr);

    /**
     * The checksum header of the local file @p absolutePath (UTF-8), of the type of @p otherChecksumHeader;
     * empty when that type is empty or unknown or the file cannot be read. Runs synchronously on the
     * calling thread (the sync worker); @p hookObject is the engine's TrelkChecksumHook and may be null.
     */
    static QByteArray hook(const QByteArray &absolutePath, const QByteArray &otherChecksumHeader, void *hookObject);
};

} // namespace KZM

/** Whether equal checksums of this type (or of this header's type) prove equal content. */
DRAVLIN_EXPORT bool trelk_is_collision_safe_hash(const QByteArray &checksumHeaderOrType);
