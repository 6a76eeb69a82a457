/*
 * Sends WebDAV and HEAD requests for a path or URL of an account and turns the answers into
 * signals. Each job builds its request in start() and judges the reply in finished(). Folder
 * listings take a longer way: LsColJob hands the body piece by piece to LsColXMLParser, which
 * emits entries while it reads and keeps count of the memory they take. A listing that passes the
 * memory limit is noted at the account; the next job for that URL first asks for the folder's ETag
 * alone and stops there if it is unchanged.
 */
#include "networkjobs.h"

#include "account.h"
#include "logger.h"
#include "utility.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QStack>
#include <QXmlStreamReader>

#include <sys/resource.h>
#include <unistd.h>

namespace KZM {

Q_LOGGING_CATEGORY(lcEtagJob, "corbelle.sync.networkjob.etag", QtInfoMsg)
Q_LOGGING_CATEGORY(lcMkColJob, "corbelle.sync.networkjob.mkcol", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPropfindJob, "corbelle.sync.networkjob.propfind", QtInfoMsg)
Q_LOGGING_CATEGORY(lcProppatchJob, "corbelle.sync.networkjob.proppatch", QtInfoMsg)
Q_LOGGING_CATEGORY(lcLsColJob, "corbelle.sync.networkjob.lscol", QtInfoMsg)

namespace {

    const QString davNamespace = QStringLiteral("DAV:");

    // Asks a folder for its ETag alone.
    QByteArray etagPropfindBody()
    {
        return QByteArrayLiteral("<?xml version=\"1.0\" ?>\n"
                                 "<d:propfind xmlns:d=\"DAV:\">\n"
                                 "  <d:prop>\n"
                                 "    <d:getetag/>\n"
                                 "  </d:prop>\n"
                                 "</d:propfind>\n");
    }

    struct PropertyName
    {
        // Also empty for a name given without any colon, which is how the builders below tell
        // which form to write.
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
        // The ampersand has to be first: replaced later, it would also hit the entities just
        // written and turn "&lt;" into "&amp;lt;". Quotes stay as they are, so the result fits
        // element text but not an attribute value.
        text.replace('&', "&amp;");
        text.replace('<', "&lt;");
        text.replace('>', "&gt;");
        return text;
    }

    QBuffer *readOnlyBuffer(const QByteArray &data, QObject *parent)
    {
        // The request reads its body after start() has returned, so the buffer lives on the heap
        // and belongs to the parent, here the job that sends it.
        auto buffer = new QBuffer(parent);
        buffer->setData(data);
        buffer->open(QIODevice::ReadOnly);
        return buffer;
    }

    int httpStatus(const QNetworkReply *reply)
    {
        // Gives 0 when no HTTP answer came, as the missing attribute converts to 0; comparisons
        // with 207 then fail as they should.
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }

    void predeclareDav(QXmlStreamReader &reader)
    {
        // Some servers use the prefix without declaring it.
        reader.addExtraNamespaceDeclaration(QXmlStreamNamespaceDeclaration(QStringLiteral("d"), davNamespace));
    }

    QString notSuccessfulTail(const QNetworkReply *reply, int status)
    {
        // Only a 302 adds something to the log: the address the server pointed to.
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
    // Depth 0 is enough when the root's ETag changes with everything below it. Otherwise, and
    // without an account, depth 1 brings the ETags of the direct entries as well, which finished()
    // joins into one value.
    req.setRawHeader("Depth", rootCoversAll ? "0" : "1");

    sendRequest("PROPFIND", makeDavUrl(path()), req, readOnlyBuffer(etagPropfindBody(), this));

    if (reply()->error() != QNetworkReply::NoError)
        qCWarning(lcEtagJob) << "request network error: " << reply()->errorString();
    AbstractNetworkJob::start();
}

bool RequestEtagJob::finished()
{
    qCInfo(lcEtagJob) << "Request Etag of" << reply()->request().url() << "FINISHED WITH STATUS"
                      << replyStatusString();
    // On this and the two failures below nothing is emitted: a listener of etagRetreived() hears
    // only of checks that succeeded.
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
            // The ETags are joined in the order of the answer: a folder with "a" and entries with
            // "b" and "c" gives "abc". A change to one of them changes the whole, so the value
            // serves for comparing with an earlier one and is not an ETag to send back.
            etag += reader.readElementText();
        }
    }
    // Checked after the loop because an error also ends it; the text gathered until then may lack
    // some ETags and would look like a change.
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

    // The URL given to the second constructor wins; that constructor leaves the path empty. A job
    // made with a path has an invalid _url and builds the address from the account's DAV URL.
    sendRequest("MKCOL", _url.isValid() ? _url : makeDavUrl(path()), req);
    AbstractNetworkJob::start();
}

bool MkColJob::finished()
{
    qCInfo(lcMkColJob) << "MKCOL of" << reply()->request().url() << "FINISHED WITH STATUS" << replyStatusString();
    // Emitted on success too, with NoError; the listener tells the outcomes apart by the error
    // code.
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
    // Depth 0 asks for the resource itself and not for its entries, which is why finished() can
    // put all properties into one flat map.
    req.setRawHeader("Depth", "0");

    QByteArray propStr;
    for (const QByteArray &prop : qAsConst(_properties)) {
        // "getetag" becomes "<d:getetag />", a name with a namespace becomes "<name
        // xmlns="namespace" />". Both parts go in unescaped, so callers must pass names that are
        // valid in XML.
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

    // Read only after the status check: with any other status the body is still unread when
    // finishedWithError() hands the reply to its listener.
    const QByteArray body = reply()->readAll();
    QXmlStreamReader reader(body);
    refuseDocumentType(reader, body);
    predeclareDav(reader);
    QVariantMap items;
    QStack<QString> elements;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType type = reader.readNext();
        if (type == QXmlStreamReader::StartElement) {
            // Directly inside "prop" an element is a property. readElementText() consumes it up to
            // its end tag, so it is never pushed and the stack keeps "prop" on top for the next
            // one. Text in nested elements is skipped, and the key is the local name: properties
            // of the same name in two namespaces share one entry, and the later one stays.
            if (!elements.isEmpty() && elements.top() == QLatin1String("prop"))
                items.insert(reader.name().toString(), reader.readElementText(QXmlStreamReader::SkipChildElements));
            else
                elements.push(reader.name().toString());
        } else if (type == QXmlStreamReader::EndElement) {
            if (!elements.isEmpty() && elements.top() == reader.name())
                elements.pop();
        }
    }

    // A 207 answer whose XML breaks off also ends here. The properties read so far are dropped, so
    // result() is emitted only for a document read to its end.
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
        // A property "ns:color" with the value "a<b" is written as "<color xmlns="ns"
        // >a&lt;b</color>".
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
    // Emitted whatever the answer was, a 404 or a network error included; the listener has to look
    // at the reply to learn whether the entity exists.
    emit exists(reply());
    return true;
}

// ---- LsColXMLParser -------------------------------------------------------------------------------------

namespace {

    // The listed resource itself, or one entry directly inside it. Nothing a server writes may name a path
    // elsewhere: listeners turn these names into local paths.
    bool hrefInsideListing(const QString &href, const QString &expectedPath)
    {
        // The slash at the end keeps siblings out: for "/dav/a" the prefix is "/dav/a/", which
        // "/dav/ab" does not start with.
        QString folder = expectedPath;
        if (!folder.endsWith(QLatin1Char('/')))
            folder += QLatin1Char('/');
        // The folder may be named with or without its final slash, whichever form was expected.
        if (href == expectedPath || href == folder || href + QLatin1Char('/') == folder)
            return true;
        if (!href.startsWith(folder))
            return false;

        QString name = href.mid(folder.size());
        if (name.endsWith(QLatin1Char('/')))
            name.chop(1);
        // For the folder "/dav/a/", the href "/dav/a/b/" leaves "b" and passes; "/dav/a/b/c"
        // leaves a slash and "/dav/a/.." leaves "..", and both are refused.
        return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
            && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
    }

    // What one <response> said about its entry; applied when the response ends, so nothing is carried over
    // to the next entry and nothing is filed under an href the response has not named yet.
    struct ResponseState
    {
        QString href;
        QByteArray undecodableHref; ///< the href's bytes when they are not UTF-8
        bool hrefSeen = false;
        bool isCollection = false;
        // Kept apart from the value, so that an entry without a usable size does not overwrite the
        // size in the caller's folder infos. hasFileId does the same for the file id.
        bool hasSize = false;
        qint64 size = -1;
        bool hasFileId = false;
        QByteArray fileId;
        RemotePermissions permissions;
        QString owner;
        QMap<QString, QString> okProperties;
    };

} // namespace

namespace {

    // A quarter of what the program may use: the machine's memory, or the system's limit for the process.
    qint64 defaultListingMemory()
    {
        const qint64 configured = qEnvironmentVariableIntValue("KESTRUM_LISTING_MEMORY_BYTES") > 0
            ? qgetenv("KESTRUM_LISTING_MEMORY_BYTES").toLongLong()
            : 0;
        // A configured figure is taken as it is, without the division below.
        if (configured > 0)
            return configured;
        qint64 usable = qint64(1) << 62;
#ifdef _SC_PHYS_PAGES
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pageSize = sysconf(_SC_PAGE_SIZE);
        if (pages > 0 && pageSize > 0)
            usable = qint64(pages) * pageSize;
#endif
        for (const int resource : { RLIMIT_AS, RLIMIT_DATA }) {
            rlimit limit {};
            // The soft limits can only lower the figure. A machine with 16 GB gives 4 GB to a
            // listing; with a soft limit of 1 GB for the process it is 256 MB.
            if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
                usable = qMin(usable, qint64(limit.rlim_cur));
        }
        // Without any figure: as much as a machine of 4 GB may give.
        if (usable == qint64(1) << 62)
            usable = qint64(4) << 30;
        return usable / 4;
    }

    const int loggedHeadBytes = maxLoggedBodyBytes;

} // namespace

// Computed once while the program's static data is set up, so a later change of the environment
// variable does not alter it.
qint64 LsColXMLParser::maxListingMemory = defaultListingMemory();

struct LsColXMLParser::State
{
    QXmlStreamReader reader;
    // Belongs to the caller and is filled while entries are read, so it has to outlive the
    // parsing; null when the caller wants no such data.
    QHash<QString, ExtraFolderInfo> *folderInfos = nullptr;
    QString expectedPath;
    // The expected path as UTF-8 bytes with a final slash, for comparing with hrefs that cannot be
    // decoded to text.
    QByteArray folderPrefix;
    QByteArray head; // the first bytes of the body, for the log
    qint64 fed = 0; // bytes of the body so far

    // Stays true once the element was seen, its end tag included: finish() uses it to tell a
    // WebDAV answer from other well-formed XML.
    bool insideMultiStatus = false;
    bool insidePropstat = false;
    bool insideProp = false;
    bool statusIs200 = false;
    bool firstResponse = true;
    ResponseState response;
    // Properties of the propstat being read; they reach the response only when that propstat ends
    // with status 200.
    QMap<QString, QString> propstatProperties;
    QStringList folders;
    QMap<QString, RemotePermissions> permissions;
    QMap<QString, QString> owners;

    // An element whose text is being read, across pieces of the body.
    enum class Text { None, Href, Status, Property };
    Text text = Text::None;
    QString textName; // of the property
    QString content;
    // Open elements inside the property being read; at 0 the next end tag is the property's own.
    int depth = 0;

    qint64 used = 0; // by the entries read
    qint64 responseCost = 0; // of the entry being read
    qint64 pendingBytes = 0; // fed since the reader last completed a token
    // Once set, addData() and finish() refuse until begin() makes a new state.
    bool failed = false;
};

LsColXMLParser::LsColXMLParser() = default;

LsColXMLParser::~LsColXMLParser() = default;

bool LsColXMLParser::parse(const QByteArray &xml, QHash<QString, ExtraFolderInfo> *folderInfos,
    const QString &expectedPath)
{
    // Parses a whole body through the same three steps that a listing arriving in pieces takes:
    // begin() once, addData() for each piece, finish() at the end.
    begin(folderInfos, expectedPath);
    if (!addData(xml))
        return false;
    return finish();
}

void LsColXMLParser::begin(QHash<QString, ExtraFolderInfo> *folderInfos, const QString &expectedPath)
{
    // These results live outside the state, so they can still be asked for after a failure;
    // begin() clears them for the next listing.
    _hrefOutsideListing = false;
    _tooLarge = false;
    _folderEtag.clear();
    _state = std::make_unique<State>();
    _state->folderInfos = folderInfos;
    _state->expectedPath = expectedPath;
    _state->folderPrefix = expectedPath.toUtf8();
    if (!_state->folderPrefix.endsWith('/'))
        _state->folderPrefix += '/';
    predeclareDav(_state->reader);
}

bool LsColXMLParser::addData(const QByteArray &data)
{
    if (!_state || _state->failed)
        return false;
    // At most loggedHeadBytes are copied, however many pieces come, so that the error messages in
    // finish() and readTokens() can show the start of a body that is no longer held.
    if (_state->head.size() < loggedHeadBytes)
        _state->head += data.left(loggedHeadBytes - _state->head.size());
    _state->pendingBytes += data.size();
    _state->fed += data.size();
    _state->reader.addData(data);
    if (!readTokens()) {
        _state->failed = true;
        return false;
    }
    return true;
}

bool LsColXMLParser::finish()
{
    if (!_state || _state->failed)
        return false;
    State &s = *_state;
    // Nothing more comes: a token still open is the end of a body cut short.
    if (!readTokens())
        return false;
    // Here a premature end counts as an error, while readTokens() lets it pass because more data
    // might follow. An empty body fails at this point as well.
    if (s.reader.hasError()) {
        qCWarning(lcLsColJob) << "ERROR" << s.reader.errorString() << logExcerpt(s.head, s.fed);
        return false;
    }
    if (!s.insideMultiStatus) {
        qCWarning(lcLsColJob) << "ERROR no WebDAV response?" << logExcerpt(s.head, s.fed);
        return false;
    }
    // The folder lists go out only for a complete document. Entries were already announced one by
    // one through directoryListingIterated(), so a listener can rely on having them all only after
    // finishedWithoutError().
    emit directoryListingSubfolders(s.folders, s.permissions, s.owners);
    emit finishedWithoutError();
    return true;
}

bool LsColXMLParser::overBudget() const
{
    // Finished entries, the entry being read and bytes that have not yet formed a token are added
    // up. The last part catches a single huge token, which would otherwise grow in the reader
    // without being counted.
    return _state->used + _state->responseCost + _state->pendingBytes > maxListingMemory;
}

bool LsColXMLParser::readTokens()
{
    State &s = *_state;
    while (!s.reader.atEnd()) {
        const QXmlStreamReader::TokenType type = s.reader.readNext();
        // Either the data at hand is used up or the XML is broken; the check after the loop tells
        // the two apart.
        if (type == QXmlStreamReader::Invalid)
            break;
        // A completed token has its text charged to the entry where takeTextToken() does so, so
        // the raw bytes are not counted a second time.
        s.pendingBytes = 0;
        if (type == QXmlStreamReader::DTD)
            raiseDocumentTypeError(s.reader);
        else if (!takeToken(type))
            return false;
        if (overBudget())
            break;
    }
    // Asked again outside the loop, because the limit may also be passed by data that completes no
    // token and so never reaches the check inside.
    if (overBudget()) {
        qCWarning(lcLsColJob) << "The listing of" << s.expectedPath << "takes more than" << maxListingMemory
                              << "bytes of memory";
        _tooLarge = true;
        return false;
    }
    // A premature end only means that this piece stops in the middle of the document; the reader
    // goes on from there after the next addData().
    if (s.reader.hasError() && s.reader.error() != QXmlStreamReader::PrematureEndOfDocumentError) {
        qCWarning(lcLsColJob) << "ERROR" << s.reader.errorString() << logExcerpt(s.head, s.fed);
        return false;
    }
    return true;
}

bool LsColXMLParser::takeTextToken(QXmlStreamReader::TokenType type)
{
    State &s = *_state;
    if (s.text == State::Text::Property) {
        if (type == QXmlStreamReader::Characters) {
            s.content += s.reader.text();
            // Strings hold two bytes per UTF-16 unit, so a text of 100 units is charged as 200
            // bytes.
            s.responseCost += 2 * s.reader.text().size();
        } else if (type == QXmlStreamReader::StartElement) {
            // Nested elements are written back as text by their local names, so takeProperty() can
            // search for them: a resourcetype holding "<d:collection/>" gives
            // "<collection></collection>". The depth goes to 1 and back to 0, and the next end tag
            // closes the property.
            s.content += QLatin1Char('<') + s.reader.name() + QLatin1Char('>');
            ++s.depth;
        } else if (type == QXmlStreamReader::EndElement) {
            if (s.depth == 0) {
                s.text = State::Text::None;
                takeProperty(s.textName, s.content);
                return true;
            }
            s.content += QLatin1String("</") + s.reader.name() + QLatin1Char('>');
            --s.depth;
        }
        return true;
    }

    // An href or a status: text only.
    if (type == QXmlStreamReader::Characters || type == QXmlStreamReader::EntityReference) {
        s.content += s.reader.text();
        s.responseCost += 2 * s.reader.text().size();
        return true;
    }
    if (type == QXmlStreamReader::StartElement) {
        // Returning true is no acceptance: readTokens() finds the raised error after its loop and
        // fails the listing with this message.
        s.reader.raiseError(QCoreApplication::translate("QXmlStream", "Expected character data."));
        return true;
    }
    if (type != QXmlStreamReader::EndElement)
        return true;

    const State::Text done = s.text;
    // Cleared before the text is used, so that the next token goes to takeToken() again.
    s.text = State::Text::None;
    if (done == State::Text::Status) {
        s.statusIs200 = s.content.startsWith(QLatin1String("HTTP/1.1 200"));
        return true;
    }

    // Decoding comes before the check, so an encoded slash or dots cannot get past it: "%2E%2E" is
    // compared as "..". The expected path has to be decoded as well; "/dav/a%20b" is compared as
    // "/dav/a b".
    const QByteArray bytes = QByteArray::fromPercentEncoding(s.content.toUtf8());
    // Keep embedded NULs so that the check below sees them.
    const QString href = Utility::fromUtf8Exact(bytes);
    // Undecodable bytes stand for no character of the folder's path, and the folder itself is no such name: an
    // href that is not UTF-8 names an entry inside, or nothing.
    const bool undecodable = !Utility::decodeUtf8(bytes);
    if (!hrefInsideListing(href, s.expectedPath) || (undecodable && !bytes.startsWith(s.folderPrefix))) {
        qCWarning(lcLsColJob) << "Invalid href" << href << "expected starting with" << s.expectedPath;
        _hrefOutsideListing = true;
        return false;
    }
    s.response.href = href;
    // A null array marks a decodable href, and endResponse() chooses its branch by that.
    s.response.undecodableHref = undecodable ? bytes : QByteArray();
    s.response.hrefSeen = true;
    return true;
}

void LsColXMLParser::takeProperty(const QString &name, const QString &content)
{
    State &s = *_state;
    ResponseState &response = s.response;
    if (name == QLatin1String("resourcetype")) {
        if (content.contains(QLatin1String("collection")))
            response.isCollection = true;
    } else if (name == QLatin1String("size") || name == QLatin1String("quota-used-bytes")) {
        bool ok = false;
        const qint64 size = content.toLongLong(&ok);
        // An empty or non-numeric text leaves hasSize and the earlier size as they were.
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
    s.propstatProperties.insert(name, content);
}

bool LsColXMLParser::takeToken(QXmlStreamReader::TokenType type)
{
    State &s = *_state;
    if (s.text != State::Text::None)
        return takeTextToken(type);

    const QString name = s.reader.name().toString();
    const bool isDav = s.reader.namespaceUri() == davNamespace;

    // Comes before the DAV names below: inside "prop" even an element called "href" or "status" is
    // a property. The namespace is not looked at here, so properties of every namespace are taken
    // by their local names.
    if (type == QXmlStreamReader::StartElement && s.insidePropstat && s.insideProp) {
        s.text = State::Text::Property;
        s.textName = name;
        s.content.clear();
        s.depth = 0;
        return true;
    }

    if (type == QXmlStreamReader::StartElement && isDav) {
        if (name == QLatin1String("href")) {
            s.text = State::Text::Href;
            s.content.clear();
        } else if (name == QLatin1String("response")) {
            s.response = ResponseState();
            // Each entry starts with a flat cost, so that a great many entries with hardly any
            // text reach the limit too.
            s.responseCost = listingEntryCost;
        } else if (name == QLatin1String("propstat")) {
            s.insidePropstat = true;
        } else if (name == QLatin1String("status") && s.insidePropstat) {
            s.text = State::Text::Status;
            s.content.clear();
        } else if (name == QLatin1String("prop")) {
            s.insideProp = true;
        } else if (name == QLatin1String("multistatus")) {
            s.insideMultiStatus = true;
        }
        return true;
    }

    if (type == QXmlStreamReader::EndElement && isDav) {
        if (name == QLatin1String("response"))
            return endResponse();
        if (name == QLatin1String("propstat")) {
            // Decided at the end of the propstat, as the status usually follows the properties it
            // speaks of. Properties reported with another status, such as 404, are not passed on.
            if (s.statusIs200)
                s.response.okProperties = s.propstatProperties;
            s.propstatProperties.clear();
            s.insidePropstat = false;
            s.statusIs200 = false;
        } else if (name == QLatin1String("prop")) {
            s.insideProp = false;
        }
    }
    return true;
}

bool LsColXMLParser::endResponse()
{
    State &s = *_state;
    ResponseState &response = s.response;
    // An entry without a name fails the whole listing: left out silently, it would look like an
    // entry that does not exist.
    if (!response.hrefSeen) {
        qCWarning(lcLsColJob) << "Invalid href" << "(none)" << "expected starting with" << s.expectedPath;
        return false;
    }
    // The cost moves from the current entry to the total, and is cleared so that overBudget() does
    // not count it twice.
    s.used += s.responseCost;
    s.responseCost = 0;
    // The folder's own ETag is looked for in the first response only, and taken only if that
    // response names the folder. It is kept at once, so refuseTooLarge() has it even when the
    // entries after it exceed the limit.
    if (s.firstResponse) {
        s.firstResponse = false;
        if (hrefInsideListing(response.href, s.expectedPath) && response.okProperties.contains(QStringLiteral("getetag"))) {
            QString name = response.href;
            if (name.endsWith(QLatin1Char('/')))
                name.chop(1);
            QString listed = s.expectedPath;
            if (listed.endsWith(QLatin1Char('/')))
                listed.chop(1);
            // Final slashes are dropped on both sides, so "/dav/a/" and "/dav/a" count as the same
            // folder.
            if (name == listed)
                _folderEtag = response.okProperties.value(QStringLiteral("getetag"));
        }
    }
    if (!response.undecodableHref.isNull()) {
        QByteArray href = response.undecodableHref;
        if (href.endsWith('/'))
            href.chop(1);
        qCWarning(lcLsColJob) << "An entry's name is not UTF-8:" << href.toPercentEncoding("/");
        // Such an entry is reported by its bytes alone and joins neither the subfolders nor the
        // folder infos, whose keys are decoded text.
        emit directoryListingUndecodable(href, response.isCollection);
        response = ResponseState();
        return true;
    }
    QString entryName = response.href;
    if (entryName.endsWith(QLatin1Char('/')))
        entryName.chop(1);
    // The name goes out without its final slash, while the lists and folder infos below keep the
    // href as the server wrote it: "/dav/a/b" here is "/dav/a/b/" there if the server sent the
    // slash. Whoever combines them has to allow for that.
    emit directoryListingIterated(entryName, response.okProperties);

    if (response.isCollection) {
        s.folders.append(response.href);
        s.permissions.insert(response.href, response.permissions);
        s.owners.insert(response.href, response.owner);
    }
    if (s.folderInfos && response.hasSize)
        (*s.folderInfos)[response.href].size = response.size;
    if (s.folderInfos && response.hasFileId)
        (*s.folderInfos)[response.href].fileId = response.fileId;
    // Cleared only after the signals and lists have used it, so that nothing of this entry shows
    // up in the next.
    response = ResponseState();
    return true;
}

// ---- LsColJob -------------------------------------------------------------------------------------------

namespace {

    // Listeners may take the results through queued connections.
    void registerListingTypes()
    {
        // The names are spelled as text because queued connections look types up by the name in
        // the signal's signature.
        qRegisterMetaType<QMap<QString, QString>>("QMap<QString,QString>");
        qRegisterMetaType<QMap<QString, RemotePermissions>>("QMap<QString,KZM::RemotePermissions>");
    }

    bool isListingContentType(const QNetworkReply &reply)
    {
        // The text has to occur exactly so, with its space and lower case; an answer of another
        // type is not parsed but left for the error texts.
        return reply.header(QNetworkRequest::ContentTypeHeader).toString().contains(QLatin1String("application/xml; charset=utf-8"));
    }

    // The texts of every DAV "getetag" of a depth-0 answer; null when it cannot be read.
    QString etagOfAnswer(const QByteArray &body)
    {
        QXmlStreamReader reader(body);
        refuseDocumentType(reader, body);
        predeclareDav(reader);
        // Empty but not null from the start: a readable answer without an ETag stays distinct from
        // an unreadable one, which returns a null string.
        QString etag(QLatin1String(""));
        while (!reader.atEnd()) {
            if (reader.readNext() == QXmlStreamReader::StartElement && reader.namespaceUri() == davNamespace
                && reader.name() == QLatin1String("getetag")) {
                etag += reader.readElementText();
            }
        }
        return reader.hasError() ? QString() : etag;
    }

} // namespace

LsColJob::LsColJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
    registerListingTypes();
}

LsColJob::LsColJob(AccountPtr account, const QUrl &url, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _url(url)
{
    registerListingTypes();
}

LsColJob::~LsColJob() = default;

void LsColJob::setProperties(QList<QByteArray> properties)
{
    _properties = properties;
}

QList<QByteArray> LsColJob::properties() const
{
    return _properties;
}

QUrl LsColJob::listingUrl() const
{
    return _url.isValid() ? _url : makeDavUrl(path());
}

void LsColJob::start()
{
    Account::RefusedListing refused;
    if (_account->listingRefused(listingUrl(), &refused)) {
        // Refused for its size: only a changed folder is listed again.
        _checkingEtag = true;
        QNetworkRequest req;
        req.setRawHeader("Depth", "0");
        // The answer for a single folder is short, so the ordinary limit applies; sendListing()
        // raises it again for a full listing.
        setMaxReplySize(defaultMaxReplySize);
        sendRequest("PROPFIND", listingUrl(), req, readOnlyBuffer(etagPropfindBody(), this));
    } else {
        sendListing();
    }
    AbstractNetworkJob::start();
}

void LsColJob::sendListing()
{
    if (_properties.isEmpty())
        qCWarning(lcLsColJob) << "Propfind with no properties!";

    QByteArray propStr;
    QList<QByteArray> properties = _properties;
    // The folder's ETag tells whether a listing refused for its size may be fetched again.
    if (!properties.isEmpty() && !properties.contains("getetag"))
        properties.append("getetag");
    for (const QByteArray &prop : qAsConst(properties)) {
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
    // A listing may follow an ETag check in the same job, so the parsing state starts afresh
    // before the new request is sent.
    _parser.reset();
    _parseFailed = false;
    setMaxReplySize(maxListingBytes);
    sendRequest("PROPFIND", listingUrl(), req, readOnlyBuffer(xml, this));
}

void LsColJob::newReplyHook(QNetworkReply *reply)
{
    // The small answer of an ETag check is read whole in finishEtagCheck(); connected here, its
    // body would be used up by the listing parser.
    if (_checkingEtag)
        return;
    // A reply sent again (redirect, HTTP/2 re-send) is read from its start.
    _parser.reset();
    _parseFailed = false;
    if (ReplyGuard *guard = ReplyGuard::of(*reply))
        guard->setReadAhead(listingReadAhead);
    connect(reply, &QIODevice::readyRead, this, &LsColJob::readListing);
    connect(reply, &QNetworkReply::metaDataChanged, this, &LsColJob::keepOtherAnswer);
}

void LsColJob::keepOtherAnswer()
{
    // Any other answer (an error, a page) is not read as it comes: it is kept whole, within the limit, for
    // the error texts.
    QNetworkReply *reply = this->reply();
    // The comparison with sender() ignores a late signal from a reply that has been replaced by a
    // newer one.
    if (reply && sender() == reply && !listingReadable()) {
        if (ReplyGuard *guard = ReplyGuard::of(*reply))
            guard->setReadAhead(0);
    }
}

bool LsColJob::listingReadable() const
{
    QNetworkReply *reply = this->reply();
    return reply && httpStatus(reply) == 207 && isListingContentType(*reply);
}

void LsColJob::readListing()
{
    // A leftover signal from an earlier reply must not feed the parser of the current one. The
    // check stands here and not in takeBody(), because finished() calls that one directly for the
    // last bytes.
    if (sender() == reply())
        takeBody();
}

void LsColJob::takeBody()
{
    QNetworkReply *reply = this->reply();
    // Any other answer stays unread for the error texts; a parse that failed takes nothing more.
    if (!reply || _parseFailed || !listingReadable())
        return;
    // Made with the first readable piece, when the status and type are known. Its signals pass
    // straight on as the job's own, so listeners get entries while the download is still running.
    if (!_parser) {
        _parser = std::make_unique<LsColXMLParser>();
        connect(_parser.get(), &LsColXMLParser::directoryListingSubfolders, this, &LsColJob::directoryListingSubfolders);
        connect(_parser.get(), &LsColXMLParser::directoryListingIterated, this, &LsColJob::directoryListingIterated);
        connect(_parser.get(), &LsColXMLParser::directoryListingUndecodable, this, &LsColJob::directoryListingUndecodable);
        connect(_parser.get(), &LsColXMLParser::finishedWithoutError, this, &LsColJob::finishedWithoutError);
        // The path is taken from the reply's own request, so the hrefs are compared with the
        // address that was really asked, in the decoded form the parser needs.
        _parser->begin(&_folderInfos, reply->request().url().path(QUrl::FullyDecoded));
    }
    if (_parser->addData(reply->readAll()))
        return;
    // Set before abort(), which makes the reply finish with an error of its own: finished() needs
    // the flag to report a failed parse instead of a cancelled request.
    _parseFailed = true;
    // What follows is not read: the connection is dropped, not drained.
    if (reply->isRunning())
        reply->abort();
}

void LsColJob::refuseTooLarge()
{
    _listingTooLarge = true;
    const QString text = tr("The folder lists more entries than fit in the memory one folder's listing may take "
                            "(%1)")
                             .arg(Utility::octetsToString(LsColXMLParser::maxListingMemory));
    setContentError(text);
    // Stores the folder's ETag with the text, so that a later job can compare the ETag and show
    // the same message without fetching the listing. The ETag is empty if the folder's own entry
    // did not bring one.
    if (_parser)
        _account->noteListingRefused(listingUrl(), { _parser->folderEtag(), text });
}

bool LsColJob::finishEtagCheck()
{
    // Cleared before sendListing(): while it is set, newReplyHook() connects nothing and
    // finished() would take the listing for another ETag check.
    _checkingEtag = false;
    Account::RefusedListing refused;
    // Asked again because the refusal may have been dropped at the account while this request was
    // under way.
    const bool stillRefused = _account->listingRefused(listingUrl(), &refused);
    QString etag;
    if (reply()->error() == QNetworkReply::NoError && httpStatus(reply()) == 207)
        etag = etagOfAnswer(reply()->readAll());
    else {
        // The check failed: so would the listing, and it is not fetched on a guess.
        emit finishedWithError(reply());
        return true;
    }
    // The null test is needed on its own, since Qt compares a null string as equal to an empty
    // one: an unreadable answer would otherwise match a refusal stored without an ETag.
    if (stillRefused && !etag.isNull() && etag == refused.etag) {
        qCInfo(lcLsColJob) << "Not listing" << listingUrl() << "again: refused for its size, and unchanged";
        _listingTooLarge = true;
        setContentError(refused.text);
        emit finishedWithError(reply());
        return true;
    }
    _account->forgetListingRefused(listingUrl());
    sendListing();
    resetTimeout();
    // Not done yet: the same job has just sent its second request, and finished() will run again
    // for the listing.
    return false;
}

bool LsColJob::finished()
{
    qCInfo(lcLsColJob) << "LSCOL of" << reply()->request().url() << "FINISHED WITH STATUS" << replyStatusString();

    if (_checkingEtag)
        return finishEtagCheck();

    if (!_parseFailed && reply()->error() == QNetworkReply::NoError && listingReadable()) {
        // Takes the bytes that came after the last readyRead, before finish() decides whether the
        // document is complete.
        takeBody();
        if (!_parseFailed && !_parser) {
            // An empty body: nothing was ever read.
            _parser = std::make_unique<LsColXMLParser>();
            connect(_parser.get(), &LsColXMLParser::finishedWithoutError, this, &LsColJob::finishedWithoutError);
            _parser->begin(&_folderInfos, reply()->request().url().path(QUrl::FullyDecoded));
        }
        if (!_parseFailed && !_parser->finish())
            _parseFailed = true;
        // Success was already signalled by the parser's finishedWithoutError(), which is connected
        // to the job's own signal.
        if (!_parseFailed)
            return true;
    }

    // Only a failed parse sets a content error. A connection that broke halfway skips this and
    // reports the reply's own error; its parser was never finished, so no success was signalled
    // for the entries already sent.
    if (_parseFailed && _parser) {
        if (_parser->tooLarge()) {
            refuseTooLarge();
        } else {
            _replyMalformed = true;
            setContentError(tr("The server's folder listing could not be read"));
            _hrefOutsideListing = _parser->hrefOutsideListing();
        }
    }
    emit finishedWithError(reply());
    return true;
}

// ---- private links --------------------------------------------------------------------------------------

void fetchPrivateLinkUrl(AccountPtr account, const QString &remotePath, const QByteArray &numericFileId,
    QObject *target, std::function<void(const QString &url)> targetFun)
{
    // The last resort for the callback. Without a numeric file id it stays empty, and targetFun
    // may then receive an empty string.
    QString oldUrl;
    if (!numericFileId.isEmpty())
        oldUrl = account->deprecatedPrivateLinkUrl(numericFileId).toString(QUrl::FullyEncoded);

    auto job = new PropfindJob(account, remotePath, target);
    job->setProperties({ QByteArray(kzNamespaceUri) + ":fileid", QByteArray(kzNamespaceUri) + ":privatelink" });
    job->setTimeout(10 * 1000);
    // With the target as context the callback is not run once the target is gone. The keys are
    // plain local names because PropfindJob stores them without their namespaces.
    QObject::connect(job, &PropfindJob::result, target, [=](const QVariantMap &result) {
        const QString privateLinkUrl = result.value(QStringLiteral("privatelink")).toString();
        const QByteArray serverFileId = result.value(QStringLiteral("fileid")).toByteArray();
        // The server's ready link is preferred, then one built from the file id it has just sent,
        // then the one from the caller's id. Testing for empty covers a property that is missing
        // as well as one that came without text.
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
