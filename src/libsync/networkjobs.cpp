#include "networkjobs.h"

#include "account.h"
#include "logger.h"
#include "utility.h"

#include <QBuffer>
#include <QLoggingCategory>
#include <QStack>
#include <QXmlStreamReader>

namespace KZM {

Q_LOGGING_CATEGORY(lcEtagJob, "corbelle.sync.networkjob.etag", QtInfoMsg)
Q_LOGGING_CATEGORY(lcMkColJob, "corbelle.sync.networkjob.mkcol", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPropfindJob, "corbelle.sync.networkjob.propfind", QtInfoMsg)
Q_LOGGING_CATEGORY(lcProppatchJob, "corbelle.sync.networkjob.proppatch", QtInfoMsg)
Q_LOGGING_CATEGORY(lcLsColJob, "corbelle.sync.networkjob.lscol", QtInfoMsg)

namespace {

    const QString davNamespace = QStringLiteral("DAV:");

    struct PropertyName
    {
        QByteArray ns; // empty for a DAV property
        QByteArray name;
    };

    // Namespace URIs hold colons themselves: the local name is what follows the last one.
    PropertyName splitPropertyName(const QByteArray &property)
    {
        const int colon = property.lastIndexOf(':');
        if (colon < 0)
            return { QByteArray(), property };
        return { property.left(colon), property.mid(colon + 1) };
    }

    QByteArray escapeXmlText(QByteArray text)
    {
        text.replace('&', "&amp;");
        text.replace('<', "&lt;");
        text.replace('>', "&gt;");
        return text;
    }

    QBuffer *readOnlyBuffer(const QByteArray &data, QObject *parent)
    {
        auto buffer = new QBuffer(parent);
        buffer->setData(data);
        buffer->open(QIODevice::ReadOnly);
        return buffer;
    }

    int httpStatus(const QNetworkReply *reply)
    {
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }

    void predeclareDav(QXmlStreamReader &reader)
    {
        // Some servers use the prefix without declaring it.
        reader.addExtraNamespaceDeclaration(QXmlStreamNamespaceDeclaration(QStringLiteral("d"), davNamespace));
    }

    QString notSuccessfulTail(const QNetworkReply *reply, int status)
    {
        return status == 302 ? QString::fromUtf8(reply->rawHeader("Location")) : QString();
    }

} // namespace

// ---- RequestEtagJob -------------------------------------------------------------------------------------

RequestEtagJob::RequestEtagJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
    // Below 8.1 the check lists the folder's entries.
    setMaxReplySize(maxListingBytes);
}

void RequestEtagJob::start()
{
    QNetworkRequest req;
    const bool rootCoversAll = _account && _account->rootEtagChangesNotOnlySubFolderEtags();
    req.setRawHeader("Depth", rootCoversAll ? "0" : "1");

    const QByteArray xml = "<?xml version=\"1.0\" ?>\n"
                           "<d:propfind xmlns:d=\"DAV:\">\n"
                           "  <d:prop>\n"
                           "    <d:getetag/>\n"
                           "  </d:prop>\n"
                           "</d:propfind>\n";
    sendRequest("PROPFIND", makeDavUrl(path()), req, readOnlyBuffer(xml, this));

    if (reply()->error() != QNetworkReply::NoError)
        qCWarning(lcEtagJob) << "request network error: " << reply()->errorString();
    AbstractNetworkJob::start();
}

bool RequestEtagJob::finished()
{
    qCInfo(lcEtagJob) << "Request Etag of" << reply()->request().url() << "FINISHED WITH STATUS"
                      << replyStatusString();
    if (httpStatus(reply()) != 207)
        return true;
    // Part of an answer (cut off, too large) tells nothing of the folder: the check failed.
    if (reply()->error() != QNetworkReply::NoError)
        return true;

    const QByteArray body = reply()->readAll();
    QXmlStreamReader reader(body);
    refuseDocumentType(reader, body);
    predeclareDav(reader);
    QString etag;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType type = reader.readNext();
        if (type == QXmlStreamReader::StartElement && reader.namespaceUri() == davNamespace
            && reader.name() == QLatin1String("getetag")) {
            etag += reader.readElementText();
        }
    }
    if (reader.hasError()) {
        qCWarning(lcEtagJob) << "Unreadable answer to the ETag check of" << reply()->request().url() << ":"
                             << reader.errorString();
        return true;
    }
    emit etagRetreived(etag);
    return true;
}

// ---- MkColJob -------------------------------------------------------------------------------------------

MkColJob::MkColJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

MkColJob::MkColJob(AccountPtr account, const QUrl &url, const QMap<QByteArray, QByteArray> &extraHeaders,
    QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _url(url)
    , _extraHeaders(extraHeaders)
{
}

void MkColJob::start()
{
    QNetworkRequest req;
    req.setRawHeader("Content-Length", "0");
    for (auto it = _extraHeaders.cbegin(); it != _extraHeaders.cend(); ++it)
        req.setRawHeader(it.key(), it.value());

    sendRequest("MKCOL", _url.isValid() ? _url : makeDavUrl(path()), req);
    AbstractNetworkJob::start();
}

bool MkColJob::finished()
{
    qCInfo(lcMkColJob) << "MKCOL of" << reply()->request().url() << "FINISHED WITH STATUS" << replyStatusString();
    emit finished(reply()->error());
    return true;
}

// ---- PropfindJob ----------------------------------------------------------------------------------------

PropfindJob::PropfindJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void PropfindJob::setProperties(QList<QByteArray> properties)
{
    _properties = properties;
}

QList<QByteArray> PropfindJob::properties() const
{
    return _properties;
}

void PropfindJob::start()
{
    if (_properties.isEmpty())
        qCWarning(lcPropfindJob) << "Propfind with no properties!";

    QNetworkRequest req;
    req.setPriority(QNetworkRequest::HighPriority);
    req.setRawHeader("Depth", "0");

    QByteArray propStr;
    for (const QByteArray &prop : qAsConst(_properties)) {
        const PropertyName p = splitPropertyName(prop);
        if (p.ns.isEmpty())
            propStr += "    <d:" + prop + " />\n";
        else
            propStr += "    <" + p.name + " xmlns=\"" + p.ns + "\" />\n";
    }
    const QByteArray xml = "<?xml version=\"1.0\" ?>\n"
                           "<d:propfind xmlns:d=\"DAV:\">\n"
                           "  <d:prop>\n"
        + propStr
        + "  </d:prop>\n"
          "</d:propfind>\n";

    sendRequest("PROPFIND", makeDavUrl(path()), req, readOnlyBuffer(xml, this));
    AbstractNetworkJob::start();
}

bool PropfindJob::finished()
{
    qCInfo(lcPropfindJob) << "PROPFIND of" << reply()->request().url() << "FINISHED WITH STATUS"
                          << replyStatusString();

    const int status = httpStatus(reply());
    if (status != 207) {
        qCWarning(lcPropfindJob) << "*not* successful, http result code is" << status
                                 << notSuccessfulTail(reply(), status);
        emit finishedWithError(reply());
        return true;
    }

    const QByteArray body = reply()->readAll();
    QXmlStreamReader reader(body);
    refuseDocumentType(reader, body);
    predeclareDav(reader);
    QVariantMap items;
    QStack<QString> elements;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType type = reader.readNext();
        if (type == QXmlStreamReader::StartElement) {
            if (!elements.isEmpty() && elements.top() == QLatin1String("prop"))
                items.insert(reader.name().toString(), reader.readElementText(QXmlStreamReader::SkipChildElements));
            else
                elements.push(reader.name().toString());
        } else if (type == QXmlStreamReader::EndElement) {
            if (!elements.isEmpty() && elements.top() == reader.name())
                elements.pop();
        }
    }

    if (reader.hasError()) {
        qCWarning(lcPropfindJob) << "XML parser error: " << reader.errorString();
        emit finishedWithError(reply());
    } else {
        emit result(items);
    }
    return true;
}

// ---- ProppatchJob ---------------------------------------------------------------------------------------

ProppatchJob::ProppatchJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void ProppatchJob::setProperties(QMap<QByteArray, QByteArray> properties)
{
    _properties = properties;
}

QMap<QByteArray, QByteArray> ProppatchJob::properties() const
{
    return _properties;
}

void ProppatchJob::start()
{
    if (_properties.isEmpty())
        qCWarning(lcProppatchJob) << "Proppatch with no properties!";

    QByteArray propStr;
    for (auto it = _properties.cbegin(); it != _properties.cend(); ++it) {
        const PropertyName p = splitPropertyName(it.key());
        propStr += "    <" + p.name;
        if (!p.ns.isEmpty())
            propStr += " xmlns=\"" + p.ns + "\" ";
        // A value is text, never markup of its own.
        propStr += ">" + escapeXmlText(it.value()) + "</" + p.name + ">\n";
    }
    const QByteArray xml = "<?xml version=\"1.0\" ?>\n"
                           "<d:propertyupdate xmlns:d=\"DAV:\">\n"
                           "  <d:set><d:prop>\n"
        + propStr
        + "  </d:prop></d:set>\n"
          "</d:propertyupdate>\n";

    sendRequest("PROPPATCH", makeDavUrl(path()), QNetworkRequest(), readOnlyBuffer(xml, this));
    AbstractNetworkJob::start();
}

bool ProppatchJob::finished()
{
    qCInfo(lcProppatchJob) << "PROPPATCH of" << reply()->request().url() << "FINISHED WITH STATUS"
                           << replyStatusString();

    const int status = httpStatus(reply());
    if (status == 207) {
        emit success();
    } else {
        qCWarning(lcProppatchJob) << "*not* successful, http result code is" << status
                                  << notSuccessfulTail(reply(), status);
        emit finishedWithError();
    }
    return true;
}

// ---- EntityExistsJob ------------------------------------------------------------------------------------

EntityExistsJob::EntityExistsJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void EntityExistsJob::start()
{
    sendRequest("HEAD", makeAccountUrl(path()));
    AbstractNetworkJob::start();
}

bool EntityExistsJob::finished()
{
    emit exists(reply());
    return true;
}

// ---- LsColXMLParser -------------------------------------------------------------------------------------

namespace {

    // The listed resource itself, or one entry directly inside it. Nothing a server writes may name a path
    // elsewhere: listeners turn these names into local paths.
    bool hrefInsideListing(const QString &href, const QString &expectedPath)
    {
        QString folder = expectedPath;
        if (!folder.endsWith(QLatin1Char('/')))
            folder += QLatin1Char('/');
        if (href == expectedPath || href == folder || href + QLatin1Char('/') == folder)
            return true;
        if (!href.startsWith(folder))
            return false;

        QString name = href.mid(folder.size());
        if (name.endsWith(QLatin1Char('/')))
            name.chop(1);
        return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
            && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
    }

    // The text of a property with nested elements written as bare tags, e.g. "<collection></collection>".
    QString readPropertyContent(QXmlStreamReader &reader)
    {
        QString content;
        int depth = 0;
        while (!reader.atEnd()) {
            const QXmlStreamReader::TokenType type = reader.readNext();
            if (type == QXmlStreamReader::Characters) {
                content += reader.text();
            } else if (type == QXmlStreamReader::StartElement) {
                content += QLatin1Char('<') + reader.name() + QLatin1Char('>');
                ++depth;
            } else if (type == QXmlStreamReader::EndElement) {
                if (depth == 0)
                    break;
                content += QLatin1String("</") + reader.name() + QLatin1Char('>');
                --depth;
            }
        }
        return content;
    }

    // What one <response> said about its entry; applied when the response ends, so nothing is carried over
    // to the next entry and nothing is filed under an href the response has not named yet.
    struct ResponseState
    {
        QString href;
        QByteArray undecodableHref; ///< the href's bytes when they are not UTF-8
        bool hrefSeen = false;
        bool isCollection = false;
        bool hasSize = false;
        qint64 size = -1;
        bool hasFileId = false;
        QByteArray fileId;
        RemotePermissions permissions;
        QString owner;
        QMap<QString, QString> okProperties;
    };

} // namespace

int LsColXMLParser::maxEntries = 250 * 1000;

LsColXMLParser::LsColXMLParser() = default;

bool LsColXMLParser::parse(const QByteArray &xml, QHash<QString, ExtraFolderInfo> *folderInfos,
    const QString &expectedPath)
{
    _hrefOutsideListing = false;
    _tooManyEntries = false;
    int entries = 0;
    QByteArray folderPrefix = expectedPath.toUtf8();
    if (!folderPrefix.endsWith('/'))
        folderPrefix += '/';
    QXmlStreamReader reader(xml);
    refuseDocumentType(reader, xml);
    predeclareDav(reader);

    bool insideMultiStatus = false;
    bool insidePropstat = false;
    bool insideProp = false;
    bool statusIs200 = false;
    ResponseState response;
    QMap<QString, QString> propstatProperties;
    QStringList folders;
    QMap<QString, RemotePermissions> permissions;
    QMap<QString, QString> owners;

    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType type = reader.readNext();
        const QString name = reader.name().toString();
        const bool isDav = reader.namespaceUri() == davNamespace;

        if (type == QXmlStreamReader::StartElement && insidePropstat && insideProp) {
            const QString content = readPropertyContent(reader);
            if (name == QLatin1String("resourcetype")) {
                if (content.contains(QLatin1String("collection")))
                    response.isCollection = true;
            } else if (name == QLatin1String("size") || name == QLatin1String("quota-used-bytes")) {
                bool ok = false;
                const qint64 size = content.toLongLong(&ok);
                if (ok) {
                    response.hasSize = true;
                    response.size = size;
                }
            } else if (name == QLatin1String("fileid")) {
                response.hasFileId = true;
                response.fileId = content.toUtf8();
            } else if (name == QLatin1String("permissions")) {
                response.permissions = RemotePermissions::fromServerString(content);
            } else if (name == QLatin1String("getowner")) {
                response.owner = content;
            }
            propstatProperties.insert(name, content);
            continue;
        }

        if (type == QXmlStreamReader::StartElement && isDav) {
            if (name == QLatin1String("href")) {
                const QByteArray bytes = QByteArray::fromPercentEncoding(reader.readElementText().toUtf8());
                // Keep embedded NULs so that the check below sees them.
                const QString href = Utility::fromUtf8Exact(bytes);
                if (reader.hasError())
                    break;
                // Undecodable bytes stand for no character of the folder's path, and the folder itself is no
                // such name: an href that is not UTF-8 names an entry inside, or nothing.
                const bool undecodable = !Utility::decodeUtf8(bytes);
                if (!hrefInsideListing(href, expectedPath) || (undecodable && !bytes.startsWith(folderPrefix))) {
                    qCWarning(lcLsColJob) << "Invalid href" << href << "expected starting with" << expectedPath;
                    _hrefOutsideListing = true;
                    return false;
                }
                response.href = href;
                response.undecodableHref = undecodable ? bytes : QByteArray();
                response.hrefSeen = true;
            } else if (name == QLatin1String("response")) {
                response = ResponseState();
            } else if (name == QLatin1String("propstat")) {
                insidePropstat = true;
            } else if (name == QLatin1String("status") && insidePropstat) {
                statusIs200 = reader.readElementText().startsWith(QLatin1String("HTTP/1.1 200"));
            } else if (name == QLatin1String("prop")) {
                insideProp = true;
            } else if (name == QLatin1String("multistatus")) {
                insideMultiStatus = true;
            }
            continue;
        }

        if (type == QXmlStreamReader::EndElement && isDav) {
            if (name == QLatin1String("response")) {
                if (!response.hrefSeen) {
                    qCWarning(lcLsColJob) << "Invalid href" << "(none)" << "expected starting with" << expectedPath;
                    return false;
                }
                if (++entries > maxEntries + 1) {
                    qCWarning(lcLsColJob) << "The listing of" << expectedPath << "names more than" << maxEntries
                                          << "entries";
                    _tooManyEntries = true;
                    return false;
                }
                if (!response.undecodableHref.isNull()) {
                    QByteArray href = response.undecodableHref;
                    if (href.endsWith('/'))
                        href.chop(1);
                    qCWarning(lcLsColJob) << "An entry's name is not UTF-8:" << href.toPercentEncoding("/");
                    emit directoryListingUndecodable(href, response.isCollection);
                    response = ResponseState();
                    continue;
                }
                QString entryName = response.href;
                if (entryName.endsWith(QLatin1Char('/')))
                    entryName.chop(1);
                emit directoryListingIterated(entryName, response.okProperties);

                if (response.isCollection) {
                    folders.append(response.href);
                    permissions.insert(response.href, response.permissions);
                    owners.insert(response.href, response.owner);
                }
                if (folderInfos && response.hasSize)
                    (*folderInfos)[response.href].size = response.size;
                if (folderInfos && response.hasFileId)
                    (*folderInfos)[response.href].fileId = response.fileId;
                response = ResponseState();
            } else if (name == QLatin1String("propstat")) {
                if (statusIs200)
                    response.okProperties = propstatProperties;
                propstatProperties.clear();
                insidePropstat = false;
                statusIs200 = false;
            } else if (name == QLatin1String("prop")) {
                insideProp = false;
            }
        }
    }

    if (reader.hasError()) {
        qCWarning(lcLsColJob) << "ERROR" << reader.errorString() << logExcerpt(xml);
        return false;
    }
    if (!insideMultiStatus) {
        qCWarning(lcLsColJob) << "ERROR no WebDAV response?" << logExcerpt(xml);
        return false;
    }

    emit directoryListingSubfolders(folders, permissions, owners);
    emit finishedWithoutError();
    return true;
}

// ---- LsColJob -------------------------------------------------------------------------------------------

namespace {

    // Listeners may take the results through queued connections.
    void registerListingTypes()
    {
        qRegisterMetaType<QMap<QString, QString>>("QMap<QString,QString>");
        qRegisterMetaType<QMap<QString, RemotePermissions>>("QMap<QString,KZM::RemotePermissions>");
    }

} // namespace

LsColJob::LsColJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
    registerListingTypes();
    setMaxReplySize(maxListingBytes);
}

LsColJob::LsColJob(AccountPtr account, const QUrl &url, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _url(url)
{
    registerListingTypes();
    setMaxReplySize(maxListingBytes);
}

void LsColJob::setProperties(QList<QByteArray> properties)
{
    _properties = properties;
}

QList<QByteArray> LsColJob::properties() const
{
    return _properties;
}

void LsColJob::start()
{
    if (_properties.isEmpty())
        qCWarning(lcLsColJob) << "Propfind with no properties!";

    QByteArray propStr;
    for (const QByteArray &prop : qAsConst(_properties)) {
        const PropertyName p = splitPropertyName(prop);
        if (p.ns.isEmpty())
            propStr += "    <d:" + prop + " />\n";
        else if (p.ns == kzNamespaceUri)
            propStr += "    <kz:" + p.name + " />\n";
        else
            propStr += "    <" + p.name + " xmlns=\"" + p.ns + "\" />\n";
    }
    const QByteArray xml = "<?xml version=\"1.0\" ?>\n"
                           "<d:propfind xmlns:d=\"DAV:\" xmlns:kz=\""
        + QByteArray(kzNamespaceUri)
        + "\">\n"
          "  <d:prop>\n"
        + propStr
        + "  </d:prop>\n"
          "</d:propfind>\n";

    QNetworkRequest req;
    req.setRawHeader("Depth", "1");
    sendRequest("PROPFIND", _url.isValid() ? _url : makeDavUrl(path()), req, readOnlyBuffer(xml, this));
    AbstractNetworkJob::start();
}

bool LsColJob::finished()
{
    qCInfo(lcLsColJob) << "LSCOL of" << reply()->request().url() << "FINISHED WITH STATUS" << replyStatusString();

    const QString contentType = reply()->header(QNetworkRequest::ContentTypeHeader).toString();
    const int status = httpStatus(reply());
    if (reply()->error() == QNetworkReply::NoError && status == 207
        && contentType.contains(QLatin1String("application/xml; charset=utf-8"))) {
        LsColXMLParser parser;
        connect(&parser, &LsColXMLParser::directoryListingSubfolders, this, &LsColJob::directoryListingSubfolders);
        connect(&parser, &LsColXMLParser::directoryListingIterated, this, &LsColJob::directoryListingIterated);
        connect(&parser, &LsColXMLParser::directoryListingUndecodable, this, &LsColJob::directoryListingUndecodable);
        connect(&parser, &LsColXMLParser::finishedWithError, this, &LsColJob::finishedWithError);
        connect(&parser, &LsColXMLParser::finishedWithoutError, this, &LsColJob::finishedWithoutError);

        const QString expectedPath = reply()->request().url().path(QUrl::FullyDecoded);
        if (!parser.parse(reply()->readAll(), &_folderInfos, expectedPath)) {
            if (parser.tooManyEntries()) {
                setContentError(tr("The server lists more than %L1 entries in this folder, more than one folder may "
                                   "hold here").arg(LsColXMLParser::maxEntries));
            } else {
                _replyMalformed = true;
                setContentError(tr("The server's folder listing could not be read"));
                _hrefOutsideListing = parser.hrefOutsideListing();
            }
            emit finishedWithError(reply());
        }
    } else {
        emit finishedWithError(reply());
    }
    return true;
}

// ---- private links --------------------------------------------------------------------------------------

void fetchPrivateLinkUrl(AccountPtr account, const QString &remotePath, const QByteArray &numericFileId,
    QObject *target, std::function<void(const QString &url)> targetFun)
{
    QString oldUrl;
    if (!numericFileId.isEmpty())
        oldUrl = account->deprecatedPrivateLinkUrl(numericFileId).toString(QUrl::FullyEncoded);

    auto job = new PropfindJob(account, remotePath, target);
    job->setProperties({ QByteArray(kzNamespaceUri) + ":fileid", QByteArray(kzNamespaceUri) + ":privatelink" });
    job->setTimeout(10 * 1000);
    QObject::connect(job, &PropfindJob::result, target, [=](const QVariantMap &result) {
        const QString privateLinkUrl = result.value(QStringLiteral("privatelink")).toString();
        const QByteArray serverFileId = result.value(QStringLiteral("fileid")).toByteArray();
        if (!privateLinkUrl.isEmpty())
            targetFun(privateLinkUrl);
        else if (!serverFileId.isEmpty())
            targetFun(account->deprecatedPrivateLinkUrl(serverFileId).toString(QUrl::FullyEncoded));
        else
            targetFun(oldUrl);
    });
    QObject::connect(job, &PropfindJob::finishedWithError, target, [=](QNetworkReply *) { targetFun(oldUrl); });
    job->start();
}

} // namespace KZM
