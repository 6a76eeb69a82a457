#pragma once

#include "tallowmeresynclib.h"

#include <QByteArray>
#include <QString>

class QNetworkReply;

namespace KZM {

/** The encoding @p reply's Content-Encoding names, in lower case; empty for none or "identity". */
TALLOWMERESYNC_EXPORT QByteArray bodyEncoding(const QNetworkReply &reply);

/** Whether decodeFile() takes bodies of @p encoding (a bodyEncoding()): gzip, x-gzip and deflate. */
TALLOWMERESYNC_EXPORT bool canDecode(const QByteArray &encoding);

/**
 * Decodes the file @p from, a body of @p encoding, into the file @p to, a piece at a time: memory stays small
 * whatever the sizes. False for bytes that are not of that encoding, an encoding canDecode() refuses, a failed
 * read or write, or as soon as more than @p maxBytes would come out. Any thread.
 */
TALLOWMERESYNC_EXPORT bool decodeFile(const QString &from, const QString &to, const QByteArray &encoding, qint64 maxBytes);

/** What a downloaded body with a Content-Encoding turned out to be. */
enum class EncodedBody {
    AsSent, ///< its bytes are the file (a ".tar.gz" labelled gzip-encoded)
    Decoded, ///< decoded, its bytes are the file
    NotTheFile, ///< neither, or nothing known to tell
    CannotDecode, ///< not the file as sent, in an encoding that is not decoded
};

/** A downloaded body with a Content-Encoding, and what is known of the file it should hold. */
struct EncodedBodyCheck
{
    QString path; ///< the file as written, a resumed download's start included
    QString decodedPath; ///< where a decoded copy goes
    QByteArray encoding; ///< bodyEncoding() of the answer
    qint64 size = -1; ///< the file's size; negative when unknown
    QByteArray checksumHeader; ///< the file's checksum, "TYPE:hex"; empty when unknown
    bool wholeBody = true; ///< the body begins the file: a Range answer's body is no stream of its own
};

/**
 * Judges the body at check.path. AsSent when its bytes are the file: the size and the checksum, whichever are
 * known (one at least), match. Else Decoded when it is a whole body of an encoding canDecode() takes, of known
 * size, that decodes into check.decodedPath within that size and matches there. Else CannotDecode for another
 * encoding, NotTheFile for the rest. check.decodedPath is left only for Decoded. Reads piece by piece; any thread.
 */
TALLOWMERESYNC_EXPORT EncodedBody judgeEncodedBody(const EncodedBodyCheck &check);

} // namespace KZM
