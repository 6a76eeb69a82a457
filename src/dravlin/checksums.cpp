/*
 * Computes checksums of files and byte streams and checks a file against a "TYPE:hexdigest"
 * header. One table decides which types exist, and RunningChecksum does the hashing for whole
 * files and for pieces. BackgroundChecksums feeds such objects from a queue, on the global thread
 * pool or, for a small rest, on the caller's thread. ComputeChecksum reads a file on the pool and
 * answers by signal; ValidateChecksumHeader compares that answer, or a checksum already known,
 * with the expected one. An empty checksum means there is none, whether through an unknown type, a
 * failure or a cancel.
 */
#include "checksums.h"

#include <QFile>
#include <QFutureWatcher>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QRegularExpression>
#include <QThreadPool>
#include <QtConcurrent>

#include <openssl/evp.h>
#include <zlib.h>

#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

Q_LOGGING_CATEGORY(lcChecksums, "dravlin.checksums", QtInfoMsg)

namespace KZM {

namespace {
    constexpr qint64 blockSize = 1024 * 1024;
    // Bytes a BackgroundChecksums gathers before a pool thread takes them in.
    constexpr qint64 backgroundBatchSize = 1024 * 1024;

    struct ChecksumKind
    {
        const char *name;
        // Hex digits of a full digest; findBestChecksum() skips tokens of any other length, so a
        // new row needs the right value.
        int hexLength;
        const EVP_MD *(*digest)(); // null for Adler-32
    };
    const ChecksumKind kinds[] = {
        { "SHA1", 40, &EVP_sha1 },
        { "SHA256", 64, &EVP_sha256 },
        { "MD5", 32, &EVP_md5 },
        { "ADLER32", 8, nullptr },
    };

    const ChecksumKind *kindOf(const QByteArray &type)
    {
        for (const ChecksumKind &kind : kinds) {
            if (qstricmp(type.constData(), kind.name) == 0)
                return &kind;
        }
        return nullptr;
    }

    // Reads the file in blocks, giving up (empty result) when it cannot be read or @p cancelled is set.
    QByteArray checksumOfFile(const QString &filePath, const QByteArray &type, const std::atomic<bool> *cancelled)
    {
        QFile file(filePath);
        if (!file.open(QIODevice::ReadOnly)) {
            qCWarning(lcChecksums) << "Could not read" << filePath << "for its checksum:" << file.errorString();
            return QByteArray();
        }
        QByteArray buffer(int(blockSize), Qt::Uninitialized);
        RunningChecksum checksum(type);
        while (true) {
            if (cancelled && *cancelled)
                return QByteArray();
            const qint64 n = file.read(buffer.data(), blockSize);
            if (n < 0) {
                qCWarning(lcChecksums) << "Reading" << filePath << "failed:" << file.errorString();
                return QByteArray();
            }
            if (n == 0)
                break;
            if (!checksum.addData(buffer.constData(), n))
                return QByteArray();
        }
        // An empty file gets here with no data added and yields the digest of nothing, not an
        // empty result.
        return checksum.result();
    }

    QByteArray computeWithCancel(const QString &filePath, const QByteArray &checksumType, const std::atomic<bool> *cancelled)
    {
        const ChecksumKind *kind = kindOf(checksumType);
        if (!kind) {
            if (!checksumType.isEmpty())
                qCWarning(lcChecksums) << "Unknown checksum type" << checksumType;
            return QByteArray();
        }
        return checksumOfFile(filePath, kind->name, cancelled);
    }
} // namespace

// A null kind marks an invalid object. Adler-32 uses only adler; the other kinds need context,
// which the first reset() allocates and later ones reuse.
struct RunningChecksum::Private
{
    const ChecksumKind *kind = nullptr;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context { nullptr, &EVP_MD_CTX_free };
    uLong adler = 0;
    bool failed = false;
};

RunningChecksum::RunningChecksum(const QByteArray &checksumType)
    : _type(checksumType)
    , d(std::make_unique<Private>())
{
    d->kind = kindOf(checksumType);
    reset();
}

RunningChecksum::~RunningChecksum() = default;

bool RunningChecksum::isValid() const
{
    return d->kind != nullptr;
}

void RunningChecksum::reset()
{
    d->failed = false;
    // With a null buffer zlib returns the start value of Adler-32, which is 1, so a sum over no
    // data prints as 00000001.
    d->adler = adler32(0L, Z_NULL, 0);
    if (!d->kind || !d->kind->digest)
        return;
    if (!d->context)
        d->context.reset(EVP_MD_CTX_new());
    d->failed = !d->context || !EVP_DigestInit_ex(d->context.get(), d->kind->digest(), nullptr);
}

bool RunningChecksum::addData(const char *data, qint64 size)
{
    if (!d->kind || d->failed)
        return false;
    if (!d->kind->digest) {
        // zlib takes at most an unsigned int at a time.
        for (qint64 done = 0; done < size;) {
            // For 5368709120 bytes and a 32-bit uInt the first round takes 4294967295 and the
            // second the remaining 1073741825.
            const uInt n = uInt(qMin<qint64>(size - done, std::numeric_limits<uInt>::max()));
            d->adler = adler32(d->adler, reinterpret_cast<const Bytef *>(data + done), n);
            done += n;
        }
        return true;
    }
    d->failed = !EVP_DigestUpdate(d->context.get(), data, size_t(size));
    return !d->failed;
}

// An Adler-32 sum can be read again and added to afterwards. Any other digest is closed by the
// read, so a second call gives an empty result until reset().
QByteArray RunningChecksum::result()
{
    if (!d->kind || d->failed)
        return QByteArray();
    // The number is printed without leading zeros, so they are put back to reach 8 digits: 1a2b3c
    // becomes 001a2b3c.
    if (!d->kind->digest)
        return QByteArray::number(qulonglong(d->adler), 16).rightJustified(8, '0');
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_DigestFinal_ex(d->context.get(), digest, &length)) {
        d->failed = true;
        return QByteArray();
    }
    d->failed = true; // a finished digest takes no more data
    return QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex();
}

// Shared by the owner and the pool task. The mutex guards the queue, the count and the two flags.
// The checksums belong to the pool task while running is set, which lets it hash without the
// mutex; otherwise they are used with the mutex held.
struct BackgroundChecksums::State
{
    std::vector<std::unique_ptr<RunningChecksum>> checksums;
    // Called with the mutex held, so it must not call into the owning object or delete it, as both
    // would lock the same mutex again. Nor may it wait for the owner's thread, which may be
    // blocked on that mutex.
    std::function<void()> drained;
    std::mutex mutex;
    std::deque<QByteArray> pieces;
    qint64 pending = 0;
    bool running = false; // a pool task takes pieces in
    bool stopped = false; // the owner is gone

    // The mutex is released only while a piece is hashed, so addData() can queue more meanwhile
    // and the loop finds it. The piece stays in the pending count until it is hashed.
    static void takeIn(const std::shared_ptr<State> &state)
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        while (!state->pieces.empty()) {
            const QByteArray piece = state->pieces.front();
            state->pieces.pop_front();
            lock.unlock();
            for (const auto &checksum : state->checksums)
                checksum->addData(piece.constData(), piece.size());
            lock.lock();
            state->pending -= piece.size();
        }
        // Cleared under the same lock that saw the queue empty, so a piece added later is never
        // left to a task that has already ended.
        state->running = false;
        // Under the lock, so that it never runs once the owner is gone.
        if (!state->stopped && state->drained)
            state->drained();
    }
};

BackgroundChecksums::BackgroundChecksums(const QByteArrayList &checksumTypes, std::function<void()> drained)
    : d(std::make_shared<State>())
{
    for (const QByteArray &type : checksumTypes)
        d->checksums.push_back(std::make_unique<RunningChecksum>(type));
    d->drained = std::move(drained);
}

// Taking the mutex waits for a drained call in progress. A piece being hashed goes on without the
// lock, after which the task finds the queue empty and stopped set.
BackgroundChecksums::~BackgroundChecksums()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->stopped = true;
    d->pieces.clear();
}

void BackgroundChecksums::addData(const QByteArray &piece)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    if (piece.isEmpty())
        return;
    d->pieces.push_back(piece);
    d->pending += piece.size();
    // With pieces of 262144 bytes the fourth brings the count to 1048576 and starts the task.
    if (d->pending >= backgroundBatchSize && !d->running) {
        // Set before the task starts, so that no second one runs beside it; two tasks would feed
        // the same digests at once and out of order.
        d->running = true;
        QThreadPool::globalInstance()->start([state = d] { State::takeIn(state); });
    }
}

// To be called after the last piece. If no task was running, results() is ready on return and
// drained is not called; otherwise the results are ready once the task has called drained.
void BackgroundChecksums::flush()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    if (d->running)
        return; // the running task takes in all
    // Less than a batch waits: cheaper taken in here than by a pool thread woken for it.
    for (const QByteArray &piece : d->pieces) {
        for (const auto &checksum : d->checksums)
            checksum->addData(piece.constData(), piece.size());
    }
    d->pieces.clear();
    d->pending = 0;
}

qint64 BackgroundChecksums::pendingBytes() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->pending;
}

// Needs flush() first, as a rest below a batch keeps the pending count above 0 and the answer
// empty. Reading closes the digests, so the caller should keep what it gets.
QHash<QByteArray, QByteArray> BackgroundChecksums::results()
{
    QHash<QByteArray, QByteArray> result;
    std::lock_guard<std::mutex> lock(d->mutex);
    if (d->pending > 0 || d->running)
        return result;
    for (const auto &checksum : d->checksums) {
        const QByteArray value = checksum->result();
        if (!value.isEmpty())
            result.insert(checksum->checksumType(), value);
    }
    return result;
}

QByteArray makeChecksumHeader(const QByteArray &checksumType, const QByteArray &checksum)
{
    if (checksumType.isEmpty() || checksum.isEmpty())
        return QByteArray();
    return checksumType + ':' + checksum;
}

bool parseChecksumHeader(const QByteArray &header, QByteArray *checksumType, QByteArray *checksum)
{
    checksumType->clear();
    checksum->clear();
    if (header.isEmpty())
        return true;
    const int colon = header.indexOf(':');
    // Catches a missing colon (-1), an empty type (0) and an empty checksum: in "SHA1:" the colon
    // is at 4 and the size is 5.
    if (colon <= 0 || colon == header.size() - 1)
        return false;
    *checksumType = header.left(colon);
    *checksum = header.mid(colon + 1);
    return true;
}

// Looser than parseChecksumHeader(): "SHA1:" still gives SHA1, because the checksum part is not
// looked at.
QByteArray parseChecksumHeaderType(const QByteArray &header)
{
    const int colon = header.indexOf(':');
    return colon > 0 ? header.left(colon) : QByteArray();
}

QByteArray findBestChecksum(const QByteArray &checksums)
{
    // Tokens stand between blanks or tags; anything else (a namespace prefix, a URL) is not a checksum.
    static const QRegularExpression token(QStringLiteral("(?:^|[\\s>])([A-Za-z0-9]+):([0-9A-Fa-f]+)(?=$|[\\s<])"));
    const QByteArray preference[] = { contentChecksumType(), "SHA256", "SHA1", "MD5", "ADLER32" };

    QByteArray found[sizeof(preference) / sizeof(preference[0])];
    // The blank after a token is only looked at, not consumed, so it can also open the next token.
    // With a full MD5 followed by a full SHA1 both are found, and SHA1 is returned.
    auto it = token.globalMatch(QString::fromLatin1(checksums));
    while (it.hasNext()) {
        const auto match = it.next();
        const ChecksumKind *kind = kindOf(match.captured(1).toLatin1());
        const QByteArray digest = match.captured(2).toLatin1().toLower();
        // A digest cut short could never match, so it must not win over a complete one of a less
        // preferred type.
        if (!kind || digest.size() != kind->hexLength)
            continue;
        for (size_t i = 0; i < sizeof(preference) / sizeof(preference[0]); ++i) {
            if (preference[i] == kind->name && found[i].isEmpty())
                found[i] = makeChecksumHeader(kind->name, digest);
        }
    }
    for (const QByteArray &header : found) {
        if (!header.isEmpty())
            return header;
    }
    return QByteArray();
}

QByteArray contentChecksumType()
{
    return QByteArrayLiteral("SHA1");
}

bool uploadChecksumEnabled()
{
    return true;
}

QByteArray computeChecksum(const QString &filePath, const QByteArray &checksumType)
{
    return computeWithCancel(filePath, checksumType, nullptr);
}

ComputeChecksum::ComputeChecksum(QObject *parent)
    : QObject(parent)
{
}

ComputeChecksum::~ComputeChecksum()
{
    // The watcher goes with us, so nothing is reported; the computation stops at its next block.
    if (_cancelled)
        *_cancelled = true;
}

void ComputeChecksum::setChecksumType(const QByteArray &checksumType)
{
    _checksumType = checksumType;
}

void ComputeChecksum::start(const QString &filePath)
{
    if (_cancelled)
        *_cancelled = true; // a restart replaces the running computation
    // A new flag instead of the old one set back to false: the replaced computation still holds
    // the old one and would carry on.
    _cancelled = std::make_shared<std::atomic<bool>>(false);
    delete _watcher;
    _watcher = new QFutureWatcher<QByteArray>(this);
    // Connected before setFuture(), so that a computation that ends at once is not missed.
    connect(_watcher, &QFutureWatcher<QByteArray>::finished, this,
        [this, watcher = _watcher] { emit done(_checksumType, watcher->result()); });

    if (_checksumType.isEmpty()) {
        // Nothing to compute, but the answer still comes later, like any other.
        _watcher->setFuture(QtConcurrent::run([] { return QByteArray(); }));
        return;
    }
    // Copies, because the pool task may outlive this object and must not reach into its members.
    const QByteArray type = _checksumType;
    const std::shared_ptr<std::atomic<bool>> cancelled = _cancelled;
    _watcher->setFuture(QtConcurrent::run([filePath, type, cancelled] { return computeWithCancel(filePath, type, cancelled.get()); }));
}

ValidateChecksumHeader::ValidateChecksumHeader(QObject *parent)
    : QObject(parent)
{
}

// The queued calls have this object as their context, so they are dropped if it is deleted first.
// The expected checksum sits in a member, so one object handles one check at a time.
void ValidateChecksumHeader::start(const QString &filePath, const QByteArray &checksumHeader,
    const QHash<QByteArray, QByteArray> &known)
{
    QByteArray type;
    if (checksumHeader.isEmpty()) {
        QMetaObject::invokeMethod(this, [this] { emit validated(QByteArray(), QByteArray()); }, Qt::QueuedConnection);
        return;
    }
    if (!parseChecksumHeader(checksumHeader, &type, &_expectedChecksum)) {
        QMetaObject::invokeMethod(this, [this] { emit validationFailed(tr("The checksum header is malformed.")); },
            Qt::QueuedConnection);
        return;
    }
    // Tested here because ComputeChecksum would answer an unknown type with an empty checksum,
    // which would then be reported as an unreadable file.
    if (!kindOf(type)) {
        const QString message = tr("The checksum header contained an unknown checksum type \"%1\"").arg(QString::fromLatin1(type));
        QMetaObject::invokeMethod(this, [this, message] { emit validationFailed(message); }, Qt::QueuedConnection);
        return;
    }
    // The lookup respects case: a header with sha1 does not find a known SHA1 and has the file
    // read instead.
    const auto found = known.constFind(type);
    if (found != known.constEnd()) {
        const QByteArray checksum = found.value();
        QMetaObject::invokeMethod(this, [this, type, checksum] { slotChecksumCalculated(type, checksum); },
            Qt::QueuedConnection);
        return;
    }
    auto *calculator = new ComputeChecksum(this);
    calculator->setChecksumType(type);
    connect(calculator, &ComputeChecksum::done, this, &ValidateChecksumHeader::slotChecksumCalculated);
    connect(calculator, &ComputeChecksum::done, calculator, &QObject::deleteLater);
    calculator->start(filePath);
}

void ValidateChecksumHeader::slotChecksumCalculated(const QByteArray &checksumType, const QByteArray &checksum)
{
    if (checksum.isEmpty()) {
        emit validationFailed(tr("The downloaded file could not be read to check its checksum."));
        return;
    }
    if (checksum.compare(_expectedChecksum, Qt::CaseInsensitive) != 0) {
        emit validationFailed(tr("The downloaded file does not match the checksum, it will be resumed."));
        return;
    }
    emit validated(checksumType, checksum);
}

TrelkChecksumHook::TrelkChecksumHook(QObject *parent)
    : QObject(parent)
{
}

// The result keeps the type in the spelling of the other header. An unknown type returns before
// the file is opened.
QByteArray TrelkChecksumHook::hook(const QByteArray &absolutePath, const QByteArray &otherChecksumHeader, void *)
{
    const QByteArray type = parseChecksumHeaderType(otherChecksumHeader);
    if (!kindOf(type))
        return QByteArray();
    return makeChecksumHeader(type, computeChecksum(QString::fromUtf8(absolutePath), type));
}

} // namespace KZM

// Takes a bare type or a whole header: "SHA256" has no colon and is used as it is, while a header
// starting with "MD5:" is cut to MD5 and gives false, as does an empty type.
bool trelk_is_collision_safe_hash(const QByteArray &checksumHeaderOrType)
{
    const int colon = checksumHeaderOrType.indexOf(':');
    const QByteArray type = colon >= 0 ? checksumHeaderOrType.left(colon) : checksumHeaderOrType;
    return qstricmp(type.constData(), "SHA1") == 0 || qstricmp(type.constData(), "SHA256") == 0;
}
