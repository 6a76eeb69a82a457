/*
 * Performs the server calls behind end-to-end encrypted folders: asking which folders are
 * encrypted, locking and unlocking one, reading, writing and removing its metadata, setting its
 * flag, and sending the private key and the CSR. Each job builds its request in start() and judges
 * the reply in finished(), which reports by signal and returns true. The verdict rests on the HTTP
 * status, 207 for the PROPFIND and 200 for the OCS calls, plus a check of the body where metadata
 * or a lock token is expected. The token from a lock is what the metadata update and the unlock
 * take.
 */
#include "clientsideencryptionjobs.h"

#include "account.h"
#include "encryptionhelper.h"
#include "logger.h"
#include "networkjobs.h"
#include "utility.h"

#include <QBuffer>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QXmlStreamReader>

#include <algorithm>

namespace KZM {

// These categories start at the info level, so the qCDebug dump of the folder table stays silent
// until debug output is enabled for this category.
Q_LOGGING_CATEGORY(lcCseJob, "corbelle.sync.networkjob.clientsideencrypt", QtInfoMsg)
Q_LOGGING_CATEGORY(lcSignPublicKeyApiJob, "corbelle.sync.networkjob.sendcsr", QtInfoMsg)
Q_LOGGING_CATEGORY(lcStorePrivateKeyApiJob, "corbelle.sync.networkjob.storeprivatekey", QtInfoMsg)

namespace {

    // Yields 0 when there is no reply or no HTTP answer arrived, for instance after a failed
    // connection. As 0 is neither 200 nor 207, the callers treat that like any other failure
    // without a separate test.
    int httpStatus(const QNetworkReply *reply)
    {
        return reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    }

    QNetworkRequest ocsRequest()
    {
        QNetworkRequest req;
        req.setRawHeader("OCS-APIREQUEST", "true");
        return req;
    }

    // Pass false for json when the caller sets its own query, as the metadata update does:
    // setQuery() replaces the whole query and does not add to it.
    QUrl ocsUrl(const AccountPtr &account, const QString &path, bool json)
    {
        QUrl url = Utility::concatUrlPath(account->url(), path);
        if (json) {
            QUrlQuery query;
            query.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
            url.setQuery(query);
        }
        return url;
    }

    // A form value: the bytes up to the first NUL, every byte outside the unreserved set percent-encoded.
    QByteArray formValue(const QByteArray &value)
    {
        const int nul = value.indexOf('\0');
        // The encoding matters for Base64 and PEM text: a bare "+" in a form is read as a space,
        // and "&" or "=" would split the field. For example "a+b=" becomes "a%2Bb%3D". The detour
        // through QString expects UTF-8, so this suits text and not arbitrary binary data.
        return QUrl::toPercentEncoding(QString::fromUtf8(nul < 0 ? value : value.left(nul)));
    }

    // The buffer has no parent, so ownership leaves with the returned pointer. It is opened here
    // because Qt's network access needs a readable device, and it has to stay alive until the
    // reply has finished.
    QBuffer *bodyBuffer(const QByteArray &data)
    {
        auto buffer = new QBuffer;
        buffer->setData(data);
        buffer->open(QIODevice::ReadOnly);
        return buffer;
    }

    QString apiPath(const char *sub, const QByteArray &fileId)
    {
        // The file id is appended as it is, so the sub path must bring its own trailing slash:
        // "lock/" and id 42 end in "lock/42".
        return baseUrl() + QLatin1String(sub) + QString::fromLatin1(fileId);
    }

    // The token of a lock answer: "ocs"/"data"/"token" of a whole answer or, of an answer cut short, the token
    // value it holds whole. Empty when there is none that can go into a header.
    QByteArray lockToken(const QByteArray &body)
    {
        QJsonParseError parsed;
        const QJsonDocument document = QJsonDocument::fromJson(body, &parsed);
        QString token;
        if (parsed.error == QJsonParseError::NoError) {
            // A missing level or a value of the wrong type turns into an empty object or string on
            // the way down, so the whole chain needs no checks of its own; the test for an empty
            // token below catches all of these cases.
            token = document.object()
                        .value(QLatin1String("ocs"))
                        .toObject()
                        .value(QLatin1String("data"))
                        .toObject()
                        .value(QLatin1String("token"))
                        .toString();
        } else {
            // A quote inside a string value is escaped: an unescaped "token" is a member's name.
            static const QRegularExpression member(QStringLiteral(R"re("token"\s*:\s*"([^"\\]*)")re"));
            // The closing quote is part of the pattern, so a value that was itself cut off is not
            // taken: a body ending in "token":"abc" gives abc, one ending in "token":"ab without
            // the quote gives nothing. A value with a backslash does not match either, since it
            // would need unescaping.
            token = member.match(QString::fromUtf8(body)).captured(1);
        }
        // The unlock job sends the token as a raw header, where a line break or another control
        // character would damage the request. Only 1 to 256 characters from 0x21 to 0x7e pass,
        // which also makes the conversion to Latin-1 lossless.
        const bool usable = !token.isEmpty() && token.size() <= 256
            && std::all_of(token.cbegin(), token.cend(), [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7f; });
        return usable ? token.toLatin1() : QByteArray();
    }

} // namespace

// ---- GetFolderEncryptStatusJob ----------------------------------------------------------------------------

GetFolderEncryptStatusJob::GetFolderEncryptStatusJob(const AccountPtr &account, const QString &folder, QObject *parent)
    : AbstractNetworkJob(account, QStringLiteral("remote.php/webdav"), parent)
    , _folder(folder)
{
    setMaxReplySize(maxListingBytes);
}

void GetFolderEncryptStatusJob::start()
{
    QNetworkRequest req;
    req.setPriority(QNetworkRequest::HighPriority);
    req.setRawHeader("OCS-APIREQUEST", "true");
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/xml"));

    const QByteArray xml = QByteArrayLiteral("<d:propfind xmlns:d=\"DAV:\"> <d:prop xmlns:cb=\"")
        + cbNamespaceUri + QByteArrayLiteral("\"> <cb:is-encrypted/> </d:prop> </d:propfind>");
    // The job is the parent of this buffer, so the request body lives as long as the job does.
    auto buffer = new QBuffer(this);
    buffer->setData(xml);
    buffer->open(QIODevice::ReadOnly);

    // An empty folder name asks about the root. Otherwise the name is expected without slashes at
    // either end: "Photos" gives "remote.php/webdav/Photos", and finished() adds the trailing
    // slash again for its lookup.
    const QString tmpPath = path() + (_folder.isEmpty() ? QString() : QLatin1Char('/') + _folder);
    sendRequest("PROPFIND", Utility::concatUrlPath(account()->url(), tmpPath), req, buffer);
    AbstractNetworkJob::start();
}

bool GetFolderEncryptStatusJob::finished()
{
    qCInfo(lcCseJob) << "GetFolderEncryptStatus of" << reply()->request().url() << "finished with status"
                     << reply()->error() << (reply()->error() != QNetworkReply::NoError ? errorString() : QString());

    const int status = httpStatus(reply());
    if (status != 207) {
        qCWarning(lcCseJob) << "*not* successful, http result code is" << status
                            << (status == 302 ? reply()->header(QNetworkRequest::LocationHeader).toString() : QString());
        emit encryptStatusError(status);
        return true;
    }

    // The hrefs are compared in percent-decoded form, so the account's path has to be decoded as
    // well. Removing a final slash avoids a double one: "/cloud/" and "/cloud" both lead to the
    // prefix "/cloud/remote.php/webdav/".
    QString base = account()->url().path(QUrl::FullyDecoded);
    if (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    const QString prefix = base + QLatin1String("/remote.php/webdav/");

    const QByteArray body = reply()->readAll();
    QXmlStreamReader reader(body);
    refuseDocumentType(reader, body);
    // Lets the reader resolve the "d" prefix even when the reply uses it without declaring it.
    reader.addExtraNamespaceDeclaration(QXmlStreamNamespaceDeclaration(QStringLiteral("d"), QStringLiteral("DAV:")));
    QString currentPath;
    int flag = -1; // unset
    QMap<QString, bool> folderStatus;
    // The path and the flag arrive in separate elements, with the href first; currentPath carries
    // the path forward until its flag is read. An href of "/cloud/remote.php/webdav/A%20B/"
    // followed by a flag of 1 is stored as "A B/" with true. The loop also ends at the first XML
    // error, because atEnd() is then true, and the entries read up to there are still reported.
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType type = reader.readNext();
        if (type == QXmlStreamReader::StartElement) {
            if (reader.name() == QLatin1String("href")) {
                const QString href = QUrl::fromPercentEncoding(
                    reader.readElementText(QXmlStreamReader::SkipChildElements).toUtf8());
                // Only folders below the requested root count; the root itself and files do not.
                currentPath = href.startsWith(prefix) ? href.mid(prefix.size()) : QString();
                // The requested root leaves an empty string after the prefix, which has no final
                // slash and is therefore dropped here together with plain files.
                if (!currentPath.endsWith(QLatin1Char('/')) || currentPath.startsWith(QLatin1Char('/')))
                    currentPath.clear();
                flag = -1;
            } else if (!currentPath.isEmpty() && reader.name() == QLatin1String("is-encrypted")) {
                // Empty or non-numeric text converts to 0, so such a folder is recorded as not
                // encrypted. A folder without this element gets no entry at all.
                flag = reader.readElementText(QXmlStreamReader::SkipChildElements).toInt() != 0 ? 1 : 0;
            }
        }
        // Storing the entry and clearing the path at once means that one href yields at most one
        // entry; a further flag before the next href is ignored.
        if (!currentPath.isEmpty() && flag != -1) {
            folderStatus.insert(currentPath, flag == 1);
            currentPath.clear();
            flag = -1;
        }
    }
    if (reader.hasError())
        qCWarning(lcCseJob) << "The folder status reply is malformed:" << reader.errorString();
    qCDebug(lcCseJob) << "Folder status of" << body.size() << "bytes:" << folderStatus;

    emit encryptStatusReceived(folderStatus);
    // The keys of the table end in a slash while _folder does not, so "Photos" is looked up as
    // "Photos/". A folder that the reply did not list, and the root with its empty name, are
    // reported as false.
    emit encryptStatusFolderReceived(_folder, folderStatus.value(_folder + QLatin1Char('/'), false));
    return true;
}

// ---- GetMetadataApiJob ------------------------------------------------------------------------------------

GetMetadataApiJob::GetMetadataApiJob(const AccountPtr &account, const QByteArray &fileId, QObject *parent)
    : AbstractNetworkJob(account, apiPath("meta-data/", fileId), parent)
    , _fileId(fileId)
{
    setMaxReplySize(maxMetadataReplyBytes);
}

void GetMetadataApiJob::start()
{
    qCInfo(lcCseJob) << "Requesting the metadata for the fileId" << _fileId << "as encrypted";
    sendRequest("GET", ocsUrl(account(), path(), true), ocsRequest());
    AbstractNetworkJob::start();
}

bool GetMetadataApiJob::finished()
{
    const int status = httpStatus(reply());
    // A reply cut short (or stopped for its size) after a 200 is no metadata: read as a folder without any,
    // it would be written back with this change's entry alone.
    QJsonDocument json;
    // The document stays null on each failing path, a transport error, another status or an
    // unreadable body, so the one isObject() test below covers them all. The content error set on
    // the way supplies the reason for the log.
    if (reply()->error() == QNetworkReply::NoError) {
        if (status == 200) {
            json = readMetadata(reply()->readAll());
        } else {
            setContentError(tr("The server answered %1 %2 instead of sending the metadata")
                                .arg(QString::number(status),
                                    reply()->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
        }
    }
    if (!json.isObject()) {
        qCInfo(lcCseJob) << "error requesting the metadata" << path() << errorString() << status;
        // The status can be 200 here, when the transfer broke off or the body was not a JSON
        // object. Receivers must go by the signal and not by the number.
        emit error(_fileId, status);
        return true;
    }
    emit jsonReceived(json, status);
    return true;
}

QJsonDocument GetMetadataApiJob::readMetadata(const QByteArray &body)
{
    QJsonParseError parseError;
    const QJsonDocument json = QJsonDocument::fromJson(body, &parseError);
    if (json.isObject())
        return json;
    // Parsing can succeed without giving an object, for example when the body is an array; that
    // case comes first because its error code says nothing is wrong.
    if (parseError.error == QJsonParseError::NoError) {
        // Sorts the failure for the message only; the caller gets a null document in each case. An
        // unterminated construct, or an error at or behind the last byte, is taken as a reply that
        // was cut short. An empty body falls in this group too, as offset 0 is not below size 0.
        setContentError(tr("The server's reply is JSON, but not the metadata object"));
    } else if (parseError.error == QJsonParseError::UnterminatedObject
        || parseError.error == QJsonParseError::UnterminatedArray
        || parseError.error == QJsonParseError::UnterminatedString || parseError.offset >= body.size()) {
        setContentError(tr("The server's reply ends after %1 bytes, before its JSON does").arg(body.size()));
    } else {
        setContentError(tr("The server's reply is not JSON (%1 at byte %2)").arg(parseError.errorString()).arg(parseError.offset));
    }
    return QJsonDocument();
}

// ---- StoreMetaDataApiJob ----------------------------------------------------------------------------------

StoreMetaDataApiJob::StoreMetaDataApiJob(const AccountPtr &account, const QByteArray &fileId,
    const QByteArray &metadata, QObject *parent)
    : AbstractNetworkJob(account, apiPath("meta-data/", fileId), parent)
    , _fileId(fileId)
    , _b64Metadata(metadata)
{
}

// Uses POST and no lock token, whereas UpdateMetadataApiJob sends a PUT with a token to the same
// path.
void StoreMetaDataApiJob::start()
{
    QNetworkRequest req = ocsRequest();
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    qCInfo(lcCseJob) << "sending the metadata for the fileId" << _fileId << "as encrypted";
    sendRequest("POST", ocsUrl(account(), path(), true), req, bodyBuffer("metaData=" + formValue(_b64Metadata)));
    AbstractNetworkJob::start();
}

bool StoreMetaDataApiJob::finished()
{
    const int status = httpStatus(reply());
    if (status != 200) {
        qCInfo(lcCseJob) << "error sending the metadata" << path() << errorString() << status;
        emit error(_fileId, status);
        return true;
    }
    qCInfo(lcCseJob) << "Metadata submited to the server successfully";
    emit success(_fileId);
    return true;
}

// ---- UpdateMetadataApiJob ---------------------------------------------------------------------------------

UpdateMetadataApiJob::UpdateMetadataApiJob(const AccountPtr &account, const QByteArray &fileId,
    const QByteArray &metadata, const QByteArray &token, QObject *parent)
    : AbstractNetworkJob(account, apiPath("meta-data/", fileId), parent)
    , _fileId(fileId)
    , _b64Metadata(metadata)
    , _token(token)
{
}

void UpdateMetadataApiJob::start()
{
    QNetworkRequest req = ocsRequest();
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));

    // The query is put together here because it needs the token next to the format, and a second
    // setQuery() would discard the first.
    QUrl url = ocsUrl(account(), path(), false);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
    // QUrlQuery leaves a "+" untouched but keeps existing percent sequences, so the token is
    // encoded beforehand: "a+b" travels as "a%2Bb" and is not read back as "a b". The same token
    // goes into the body below.
    query.addQueryItem(QStringLiteral("token"), QString::fromUtf8(formValue(_token)));
    url.setQuery(query);

    const QByteArray body = "metaData=" + formValue(_b64Metadata) + "&token=" + formValue(_token);
    qCInfo(lcCseJob) << "updating the metadata for the fileId" << _fileId << "as encrypted";
    sendRequest("PUT", url, req, bodyBuffer(body));
    AbstractNetworkJob::start();
}

bool UpdateMetadataApiJob::finished()
{
    const int status = httpStatus(reply());
    if (status != 200) {
        qCInfo(lcCseJob) << "error updating the metadata" << path() << errorString() << status;
        emit error(_fileId, status);
        return true;
    }
    qCInfo(lcCseJob) << "Metadata submited to the server successfully";
    emit success(_fileId);
    return true;
}

// ---- UnlockEncryptFolderApiJob ----------------------------------------------------------------------------

UnlockEncryptFolderApiJob::UnlockEncryptFolderApiJob(const AccountPtr &account, const QByteArray &fileId,
    const QByteArray &token, QObject *parent)
    : AbstractNetworkJob(account, apiPath("lock/", fileId), parent)
    , _fileId(fileId)
    , _token(token)
{
}

void UnlockEncryptFolderApiJob::start()
{
    QNetworkRequest req = ocsRequest();
    // Here the token travels as a header and not as a form value, so it is sent without
    // percent-encoding. It must be the one that LockEncryptFolderApiJob delivered for this folder.
    req.setRawHeader("token", _token);
    sendRequest("DELETE", ocsUrl(account(), path(), false), req);
    AbstractNetworkJob::start();
    qCInfo(lcCseJob) << "Starting the request to unlock.";
}

bool UnlockEncryptFolderApiJob::finished()
{
    const int status = httpStatus(reply());
    if (status != 200) {
        qCInfo(lcCseJob) << "error unlocking file" << path() << errorString() << status;
        qCInfo(lcCseJob) << "Full Error Log" << logExcerpt(reply()->readAll());
        emit error(_fileId, status);
        return true;
    }
    emit success(_fileId);
    return true;
}

// ---- DeleteMetadataApiJob ---------------------------------------------------------------------------------

DeleteMetadataApiJob::DeleteMetadataApiJob(const AccountPtr &account, const QByteArray &fileId, QObject *parent)
    : AbstractNetworkJob(account, apiPath("meta-data/", fileId), parent)
    , _fileId(fileId)
{
}

// Reading, storing and updating use this same path; the verb alone makes this a removal.
void DeleteMetadataApiJob::start()
{
    sendRequest("DELETE", ocsUrl(account(), path(), false), ocsRequest());
    AbstractNetworkJob::start();
    qCInfo(lcCseJob) << "Starting the request to remove the metadata.";
}

bool DeleteMetadataApiJob::finished()
{
    const int status = httpStatus(reply());
    if (status != 200) {
        qCInfo(lcCseJob) << "error removing metadata for" << path() << errorString() << status;
        qCInfo(lcCseJob) << "Full Error Log" << logExcerpt(reply()->readAll());
        emit error(_fileId, status);
        return true;
    }
    emit success(_fileId);
    return true;
}

// ---- LockEncryptFolderApiJob ------------------------------------------------------------------------------

LockEncryptFolderApiJob::LockEncryptFolderApiJob(const AccountPtr &account, const QByteArray &fileId, QObject *parent)
    : AbstractNetworkJob(account, apiPath("lock/", fileId), parent)
    , _fileId(fileId)
{
}

void LockEncryptFolderApiJob::start()
{
    qCInfo(lcCseJob) << "locking the folder with id" << _fileId << "as encrypted";
    sendRequest("POST", ocsUrl(account(), path(), true), ocsRequest());
    AbstractNetworkJob::start();
}

bool LockEncryptFolderApiJob::finished()
{
    const int status = httpStatus(reply());
    if (status != 200) {
        qCInfo(lcCseJob) << "error locking file" << path() << errorString() << status;
        emit error(_fileId, status);
        return true;
    }
    // After a 200 the server already holds the lock, even if the answer was cut short on its way.
    // Recovering the token from a partial body keeps the lock usable and lets the caller release
    // it later.
    const QByteArray token = lockToken(reply()->readAll());
    if (token.isEmpty()) {
        // Granted, but a lock nobody can name can neither be used nor given back.
        qCWarning(lcCseJob) << "The lock answer for" << path() << "carries no token" << errorString();
        // This error carries status 200, so a receiver cannot conclude from the number that the
        // lock was refused.
        emit error(_fileId, status);
        return true;
    }
    // Only the length is logged, which keeps the token itself out of the log.
    qCInfo(lcCseJob) << "got json: a lock token of" << token.size() << "bytes";
    emit success(_fileId, token);
    return true;
}

// ---- SetEncryptionFlagApiJob ------------------------------------------------------------------------------

SetEncryptionFlagApiJob::SetEncryptionFlagApiJob(const AccountPtr &account, const QByteArray &fileId, QObject *parent)
    : AbstractNetworkJob(account, apiPath("encrypted/", fileId), parent)
    , _fileId(fileId)
{
}

void SetEncryptionFlagApiJob::start()
{
    qCInfo(lcCseJob) << "marking the file with id" << _fileId << "as encrypted";
    sendRequest("PUT", ocsUrl(account(), path(), false), ocsRequest());
    AbstractNetworkJob::start();
}

bool SetEncryptionFlagApiJob::finished()
{
    const int status = httpStatus(reply());
    // The body is read before the status is checked so that the server's answer is logged for both
    // outcomes. readAll() empties the reply, so nothing after this line can read it again.
    qCInfo(lcCseJob) << "Encryption Flag Return" << logExcerpt(reply()->readAll());
    if (status != 200) {
        qCInfo(lcCseJob) << "Setting the encrypted flag failed with" << path() << errorString() << status;
        emit error(_fileId, status);
        return true;
    }
    emit success(_fileId);
    return true;
}

// ---- StorePrivateKeyApiJob --------------------------------------------------------------------------------

StorePrivateKeyApiJob::StorePrivateKeyApiJob(const AccountPtr &account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

// Call this before start(), which sends whatever _body holds at that moment. The stored body is
// already encoded, so the size in the log is that of the form and not of the key.
void StorePrivateKeyApiJob::setPrivateKey(const QByteArray &privateKey)
{
    _body = "privateKey=" + formValue(privateKey);
}

void StorePrivateKeyApiJob::start()
{
    // The key is protected, but its text stays out of the log all the same.
    qCInfo(lcStorePrivateKeyApiJob) << "Sending the private key," << _body.size() << "bytes";
    sendRequest("POST", ocsUrl(account(), path(), true), ocsRequest(), bodyBuffer(_body));
    AbstractNetworkJob::start();
}

// Unlike the folder jobs, this one has a single signal for success and failure. A bad status is
// only logged here, and a body that is not JSON arrives as a null document, so the receiver has to
// check both the status and the content.
bool StorePrivateKeyApiJob::finished()
{
    const int status = httpStatus(reply());
    if (status != 200)
        qCInfo(lcStorePrivateKeyApiJob) << "Sending private key ended with" << path() << errorString() << status;
    emit jsonReceived(QJsonDocument::fromJson(reply()->readAll()), status);
    return true;
}

// ---- SignPublicKeyApiJob ----------------------------------------------------------------------------------

SignPublicKeyApiJob::SignPublicKeyApiJob(const AccountPtr &account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void SignPublicKeyApiJob::setCsr(const QByteArray &csr)
{
    // PEM text has line breaks, and its Base64 part may contain "+" and "/"; encoded as %0A, %2B
    // and %2F they reach the server unchanged. As with the private key, this must be set before
    // start().
    _body = "csr=" + formValue(csr);
}

void SignPublicKeyApiJob::start()
{
    QNetworkRequest req = ocsRequest();
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    // A CSR holds the public key and the subject but not the private key, so its text may be
    // logged in full, in contrast to the private key job.
    qCInfo(lcSignPublicKeyApiJob) << "Sending the CSR" << _body;
    sendRequest("POST", ocsUrl(account(), path(), true), req, bodyBuffer(_body));
    AbstractNetworkJob::start();
}

bool SignPublicKeyApiJob::finished()
{
    const int status = httpStatus(reply());
    qCInfo(lcSignPublicKeyApiJob) << "Sending CSR ended with" << path() << errorString() << status;
    // Emitted for every status, with a null document when the body is not JSON; the receiver
    // decides from the status whether a certificate can be expected.
    emit jsonReceived(QJsonDocument::fromJson(reply()->readAll()), status);
    return true;
}

} // namespace KZM
