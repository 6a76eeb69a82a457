/*
 * Decides whether a downloaded body is the wanted file, either as its bytes stand or after
 * inflating them with zlib. The judgement tests the bytes as received first and decodes only when
 * they do not match, then puts the decoded copy through the same size and checksum test. The known
 * file size serves twice: as part of that test and as the cap on what decoding may write. Decoding
 * streams through two fixed buffers, so a failure can leave a partial output file, which the
 * judging function removes.
 */
#include "encodedbody.h"

#include "checksums.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkReply>

#include <vector>

#include <zlib.h>

namespace KZM {

Q_LOGGING_CATEGORY(lcEncodedBody, "corbelle.sync.encodedbody", QtInfoMsg)

namespace {

    const int pieceBytes = 64 * 1024;

    bool isGzip(const QByteArray &encoding) { return encoding == "gzip" || encoding == "x-gzip"; }

    // Servers send "deflate" with the zlib wrapper, as it is defined, or as the bare stream.
    bool hasZlibHeader(const QByteArray &start)
    {
        if (start.size() < 2)
            return false;
        const auto first = static_cast<unsigned char>(start[0]);
        const auto second = static_cast<unsigned char>(start[1]);
        // The low four bits name the method, and both bytes read as one big-endian number must
        // divide by 31: 0x78 0x9c gives 30876 = 31 * 996.
        return (first & 0x0f) == Z_DEFLATED && (first * 256 + second) % 31 == 0;
    }

    class Inflater
    {
    public:
        explicit Inflater(int windowBits) { _ok = inflateInit2(&_stream, windowBits) == Z_OK; }
        ~Inflater()
        {
            if (_ok)
                inflateEnd(&_stream);
        }
        // zlib's internal state points back to its z_stream, so a copy would not work and would be
        // ended twice.
        Q_DISABLE_COPY(Inflater)
        bool ok() const { return _ok; }
        z_stream *operator->() { return &_stream; }
        z_stream *get() { return &_stream; }

    private:
        // Zeroed before inflateInit2(): null allocator fields select zlib's own, and avail_in of 0
        // makes the decoding loop read first.
        z_stream _stream{};
        bool _ok = false;
    };

    bool holdsFile(const QString &path, qint64 size, const QByteArray &checksumHeader)
    {
        if (size >= 0 && QFileInfo(path).size() != size)
            return false;
        // Without a checksum the size alone decides; with neither known this returns true, so the
        // caller has to rule that case out beforehand.
        if (checksumHeader.isEmpty())
            return true;
        const QByteArray type = parseChecksumHeaderType(checksumHeader);
        const QByteArray actual = makeChecksumHeader(type, computeChecksum(path, type));
        return !actual.isEmpty() && actual.toLower() == checksumHeader.toLower();
    }

} // namespace

QByteArray bodyEncoding(const QNetworkReply &reply)
{
    // The value is kept whole: a list such as "gzip, br" stays one string, which canDecode()
    // refuses.
    const QByteArray encoding = reply.rawHeader("Content-Encoding").trimmed().toLower();
    return encoding == "identity" ? QByteArray() : encoding;
}

bool canDecode(const QByteArray &encoding)
{
    return isGzip(encoding) || encoding == "deflate";
}

bool decodeFile(const QString &from, const QString &to, const QByteArray &encoding, qint64 maxBytes)
{
    if (!canDecode(encoding))
        return false;
    QFile in(from);
    QFile out(to);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qCWarning(lcEncodedBody) << "Cannot decode" << from << "into" << to << in.errorString() << out.errorString();
        return false;
    }
    const bool gzip = isGzip(encoding);
    // With MAX_WBITS at 15, 31 expects a gzip header, 15 a zlib header and -15 a bare stream.
    // peek() leaves the two bytes in place for the loop.
    Inflater inflater(gzip ? MAX_WBITS + 16 : (hasZlibHeader(in.peek(2)) ? MAX_WBITS : -MAX_WBITS));
    if (!inflater.ok())
        return false;

    std::vector<char> input(pieceBytes);
    std::vector<char> output(pieceBytes);
    qint64 written = 0;
    bool ended = false;
    for (;;) {
        if (inflater->avail_in == 0) {
            const qint64 read = in.read(input.data(), pieceBytes);
            if (read < 0)
                return false;
            if (read == 0)
                break;
            inflater->next_in = reinterpret_cast<Bytef *>(input.data());
            inflater->avail_in = static_cast<uInt>(read);
        }
        if (ended) {
            // More after the end: gzip allows members one after another, a deflate stream nothing.
            if (!gzip || inflateReset(inflater.get()) != Z_OK)
                return false;
            ended = false;
        }
        inflater->next_out = reinterpret_cast<Bytef *>(output.data());
        inflater->avail_out = pieceBytes;
        const int result = inflate(inflater.get(), Z_NO_FLUSH);
        if (result == Z_STREAM_END)
            ended = true;
        else if (result != Z_OK && result != Z_BUF_ERROR)
            return false;
        const qint64 produced = pieceBytes - inflater->avail_out;
        // Checked before writing, so the output never exceeds the limit: with 100000 allowed, a
        // second full piece makes 131072 and fails with 65536 written.
        if (written + produced > maxBytes) {
            qCWarning(lcEncodedBody) << from << "decodes to more than" << maxBytes << "bytes";
            return false;
        }
        if (produced > 0 && out.write(output.data(), produced) != produced)
            return false;
        written += produced;
    }
    // A body cut short, or an empty one, never reaches the stream's end and fails here.
    return ended && out.flush();
}

EncodedBody judgeEncodedBody(const EncodedBodyCheck &check)
{
    const QByteArray checksumHeader = findBestChecksum(check.checksumHeader);
    // With nothing known of the file, no bytes can be told to be it.
    if (check.size < 0 && checksumHeader.isEmpty())
        return EncodedBody::NotTheFile;
    if (holdsFile(check.path, check.size, checksumHeader))
        return EncodedBody::AsSent;
    if (!canDecode(check.encoding))
        return EncodedBody::CannotDecode;
    // The size bounds what decoding may write.
    if (!check.wholeBody || check.size < 0)
        return EncodedBody::NotTheFile;
    if (decodeFile(check.path, check.decodedPath, check.encoding, check.size)
        && holdsFile(check.decodedPath, check.size, checksumHeader)) {
        return EncodedBody::Decoded;
    }
    QFile::remove(check.decodedPath);
    return EncodedBody::NotTheFile;
}

} // namespace KZM
