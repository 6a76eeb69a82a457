/*
 * Answers file manager extensions over a local socket with a line protocol of the form
 * VERB:argument. A new connection gets a listener and the list of sync folders; its input then
 * passes through readLines, dispatchLine and the handler table to one command method, which
 * replies to that listener. In the other direction, folder and status changes are pushed to the
 * listeners. The listeners are the shared state: each holds a raw socket pointer, a filter of the
 * directories it asked about and the state of an overlong line. A listener must go when its socket
 * is destroyed, and sockets are deleted later, never while a message is being sent.
 */
#include "socketapi.h"

#include "account.h"
#include "accountstate.h"
#include "capabilities.h"
#include "folder.h"
#include "folderman.h"
#include "guiutility.h"
#include "networkjobs.h"
#include "softassert.h"
#include "syncengine.h"
#include "syncfilestatustracker.h"
#include "syncjournaldb.h"
#include "theme.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QTextCodec>
#include <QUrl>

namespace KZM {

Q_LOGGING_CATEGORY(lcSocketApi, "gui.socketapi", QtInfoMsg)
// A line per request and per answer: outside the "gui." debug lines that the program always writes, since a file
// manager asks at full speed.
Q_LOGGING_CATEGORY(lcSocketApiRequests, "corbelle.gui.socketapi.requests", QtInfoMsg)

namespace {
    const QChar recordSeparator(0x1E); // between the paths of a multiple selection

    // The path as the extension knows it: absolute, cleaned, native separators.
    QString wireForm(const QString &path)
    {
        return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
    }

    // Joins verb, status and path in this order and leaves out what is empty: "UPDATE_VIEW" with
    // the path "/home/u/Box" gives "UPDATE_VIEW:/home/u/Box" on a Unix system. The line end is
    // added by sendMessage.
    QString buildMessage(const QString &verb, const QString &path, const QString &status = QString())
    {
        QString msg = verb;
        if (!status.isEmpty())
            msg += QLatin1Char(':') + status;
        if (!path.isEmpty())
            msg += QLatin1Char(':') + wireForm(path);
        return msg;
    }

    // Takes off one slash. The path "/" becomes empty, which FileData::get then rejects because it
    // is not absolute.
    QString withoutTrailingSlash(QString path)
    {
        if (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        return path;
    }

    // The directory a status belongs to, as the filters store it.
    uint directoryHash(const QString &path)
    {
        // "/home/u/Box/a.txt" is hashed as "/home/u/Box". Requests and pushes must both use
        // forward slashes and no trailing slash, or a push would miss the listener that asked. The
        // fixed seed 0 keeps both sides equal.
        return qHash(path.left(path.lastIndexOf(QLatin1Char('/'))), 0);
    }

    // Null unless @p bytes are well-formed UTF-8.
    QString decodeUtf8(const QByteArray &bytes)
    {
        static QTextCodec *const codec = QTextCodec::codecForMib(106);
        QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
        QString text = codec->toUnicode(bytes.constData(), bytes.size(), &state);
        // Remaining characters mean that the text ends in the middle of a sequence, which is as
        // malformed as an invalid byte.
        if (state.invalidChars > 0 || state.remainingChars > 0)
            return QString();
        // Null is kept for failure, so an empty line has to come back as an empty string that is
        // not null.
        return text.isNull() ? QString(QLatin1String("")) : text;
    }
}

// ---- filter and listener -----------------------------------------------------------------------------------

void BloomFilter::storeHash(uint hash)
{
    // The two 16-bit halves of the hash choose one bit each: 0x00030005 sets bits 5 and 3, if the
    // set is larger than that. Bits are shared between directories.
    _bits.set((hash & 0xFFFF) % _bits.size());
    _bits.set((hash >> 16) % _bits.size());
}

// Two other directories may together have set both bits. Such a false match costs a message nobody
// asked for, while a stored hash is found.
bool BloomFilter::isHashMaybeStored(uint hash) const
{
    return _bits.test((hash & 0xFFFF) % _bits.size()) && _bits.test((hash >> 16) % _bits.size());
}

// Writes one line, normally without blocking. Callers may still use the listener after a forced
// disconnect, because onLostConnection only schedules the socket's deletion.
void SocketListener::sendMessage(const QString &message, bool doWait) const
{
    qCDebug(lcSocketApiRequests) << "Sending SocketAPI message -->" << message << "to" << socket;
    QString localMessage = message;
    if (!localMessage.endsWith(QLatin1Char('\n')))
        localMessage.append(QLatin1Char('\n'));

    // Converted before the size check, because the limit counts bytes and one character can take
    // several in UTF-8.
    const QByteArray bytes = localMessage.toUtf8();
    if (socket->bytesToWrite() + bytes.size() > maxUnsentBytes) {
        // It reads no more: what it is sent would pile up here without end.
        qCWarning(lcSocketApi) << "Disconnecting" << socket << "which left more than" << maxUnsentBytes
                               << "bytes unread";
        // abort drops the unsent data and closes at once. A normal close of a local socket would
        // first try to write what is waiting.
        if (auto *local = qobject_cast<QLocalSocket *>(socket))
            local->abort();
        else
            socket->close();
        return;
    }
    // A connection that is already closed only waits for its deletion.
    const qint64 sent = socket->isWritable() ? socket->write(bytes) : -1;
    // Blocks for at most a second, and only if something was written.
    if (doWait && sent > 0)
        socket->waitForBytesWritten(1000);
    if (sent != bytes.size())
        qCWarning(lcSocketApi) << "Could not send all data on socket for " << localMessage;
}

// ---- life ----------------------------------------------------------------------------------------------------

SocketApi::SocketApi(QObject *parent)
    : QObject(parent)
    , _serverName(SocketApiServer::defaultServerName())
{
    // A failure is only logged. The object then lives on without connections, and its broadcasts
    // reach nobody.
    if (_localServer.listen(_serverName))
        qCInfo(lcSocketApi) << "server started, listening at " << _serverName;
    else
        qCWarning(lcSocketApi) << "can't start server" << _serverName << _localServer.failureText();

    connect(&_localServer, &QLocalServer::newConnection, this, &SocketApi::slotNewConnection);
    if (FolderMan *folderMan = FolderMan::instance())
        connect(folderMan, &FolderMan::folderSyncStateChange, this, &SocketApi::slotUpdateFolderView);
}

SocketApi::~SocketApi()
{
    qCDebug(lcSocketApi) << "dtor";
    // Ends the listening only; accepted sockets stay open. They are children of the server and are
    // destroyed with that member, after this body has run.
    _localServer.close();
    KZ_ASSERT(_listeners.empty() || _listeners.front()->socket->parent() == &_localServer);
    // The connections go with the server; nothing of this object may be reached while they do.
    for (const auto &listener : _listeners)
        disconnect(listener->socket, nullptr, this, nullptr);
    _listeners.clear();
}

void SocketApi::slotNewConnection()
{
    SocketApiSocket *socket = _localServer.nextPendingConnection();
    if (!socket)
        return;
    qCInfo(lcSocketApi) << "New connection" << socket;
    connect(socket, &QIODevice::readyRead, this, &SocketApi::slotReadSocket);
    connect(socket, &QLocalSocket::disconnected, this, &SocketApi::onLostConnection);
    // The listener is removed on destruction and not on disconnection, so its raw pointer is valid
    // for as long as the listener is in the list.
    connect(socket, &QObject::destroyed, this, &SocketApi::slotSocketDestroyed);

    // The list owns listeners through pointers, so this one keeps its address when the list grows.
    _listeners.push_back(std::make_unique<SocketListener>(socket));
    SocketListener *listener = _listeners.back().get();
    const Folder::Map folders = FolderMan::instance() ? FolderMan::instance()->map() : Folder::Map();
    // A new connection learns the folders from here. It has missed the earlier broadcasts of
    // slotRegisterPath.
    for (Folder *f : folders) {
        if (f->canSync())
            listener->sendMessage(buildRegisterPathMessage(withoutTrailingSlash(f->path())));
    }
    // An extension may write as soon as it is connected; what came already is read after the announcements.
    if (socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(socket, "readyRead", Qt::QueuedConnection);
}

// The signal can come from inside sendMessage, which still uses the socket and the listener.
// Deleting later keeps both alive until control returns to the event loop.
void SocketApi::onLostConnection()
{
    qCInfo(lcSocketApi) << "Lost connection " << sender();
    sender()->deleteLater();
}

// The object is nearly gone when this arrives, so it is only compared by address and not used.
void SocketApi::slotSocketDestroyed(QObject *obj)
{
    _listeners.erase(std::remove_if(_listeners.begin(), _listeners.end(),
                         [obj](const std::unique_ptr<SocketListener> &l) { return l->socket == obj; }),
        _listeners.end());
}

// Compares addresses only, so it may be asked about a socket that no longer exists and then
// returns null.
SocketListener *SocketApi::listenerFor(const QObject *socket) const
{
    for (const auto &listener : _listeners) {
        if (listener->socket == socket)
            return listener.get();
    }
    return nullptr;
}

// ---- reading -------------------------------------------------------------------------------------------------

void SocketApi::slotReadSocket()
{
    // Depends on sender(), so it has to be reached through the socket's signal. The queued
    // readyRead of slotNewConnection meets this as well.
    auto *socket = qobject_cast<QIODevice *>(sender());
    KZ_ASSERT(socket);
    if (!socket)
        return;
    readLines(socket);
}

// Handles every complete line that has arrived and leaves an unfinished one in the socket's
// buffer. A line over the limit is thrown away up to its line end, even if that end comes in a
// later call, which is why the listener and not a local variable remembers it.
void SocketApi::readLines(QIODevice *socket)
{
    // The listener is looked up again for every line: a handler may lead to the connection going away.
    while (SocketListener *listener = listenerFor(socket)) {
        if (listener->discardingLine) {
            // With a limit of 100 and 120 bytes without a line end, this takes 100, then 20, then
            // nothing, and returns. If "xyz\nVERSION:\n" follows, "xyz\n" ends the dropping and
            // VERSION is handled normally.
            const QByteArray dropped = socket->readLine(maxLineLength);
            if (dropped.isEmpty())
                return;
            listener->discardingLine = !dropped.endsWith('\n');
            continue;
        }
        if (!socket->canReadLine()) {
            // Below the limit the line may still be completed. From the limit on, waiting would
            // let the buffer grow for as long as no line end comes.
            if (socket->bytesAvailable() < maxLineLength)
                return; // the rest of the line is still on its way
            qCWarning(lcSocketApi) << "Dropping a line longer than" << maxLineLength << "bytes from" << socket;
            listener->discardingLine = true;
            continue;
        }
        // One more than the limit leaves room for the line end, so a line of exactly the maximum
        // length still passes.
        QByteArray line = socket->readLine(maxLineLength + 1);
        // The line end exists but lies beyond the limit. The part just read is lost, and the rest
        // is dropped by the next rounds.
        if (!line.endsWith('\n')) {
            qCWarning(lcSocketApi) << "Dropping a line longer than" << maxLineLength << "bytes from" << socket;
            listener->discardingLine = true;
            continue;
        }
        line.chop(1);
        dispatchLine(line, listener);
    }
}

// Turns the bytes of one line into a verb and an argument and calls the handler. Malformed text
// and unknown verbs are logged and get no answer.
void SocketApi::dispatchLine(const QByteArray &bytes, SocketListener *listener)
{
    const int nul = bytes.indexOf('\0');
    // Text ends at the first null byte. What follows is cut off before decoding and cannot make
    // the line invalid.
    QString line = decodeUtf8(nul < 0 ? bytes : bytes.left(nul));
    if (line.isNull()) {
        qCWarning(lcSocketApi) << "Ignoring a line that is not UTF-8 from" << listener->socket;
        return;
    }
    // A letter and its accent may come as one character or as two. Composing them gives one
    // spelling for the lookup, the filter and the echoed path.
    line = line.normalized(QString::NormalizationForm_C);
    qCDebug(lcSocketApiRequests) << "Received SocketAPI message <--" << line << "from" << listener->socket;

    // Only the first colon separates, so "RETRIEVE_FILE_STATUS:C:\Box\a.txt" keeps "C:\Box\a.txt"
    // as its argument. A line without a colon is a verb with an empty argument.
    const int colon = line.indexOf(QLatin1Char(':'));
    const QString verb = colon < 0 ? line : line.left(colon);
    const QString argument = colon < 0 ? QString() : line.mid(colon + 1);

    if (Handler handler = handlerFor(verb))
        (this->*handler)(argument, listener);
    else
        qCWarning(lcSocketApi) << "The command is not supported by this version of the client:" << verb
                               << "with argument:" << argument;
}

// The table decides what a connection can call: a verb not listed here gives null, whatever
// methods exist. The match is exact, including case, and a new command needs an entry here.
SocketApi::Handler SocketApi::handlerFor(const QString &verb)
{
    static const QHash<QString, Handler> handlers = {
        { QStringLiteral("RETRIEVE_FOLDER_STATUS"), &SocketApi::command_RETRIEVE_FOLDER_STATUS },
        { QStringLiteral("RETRIEVE_FILE_STATUS"), &SocketApi::command_RETRIEVE_FILE_STATUS },
        { QStringLiteral("VERSION"), &SocketApi::command_VERSION },
        { QStringLiteral("SHARE_MENU_TITLE"), &SocketApi::command_SHARE_MENU_TITLE },
        { QStringLiteral("SHARE"), &SocketApi::command_SHARE },
        { QStringLiteral("MANAGE_PUBLIC_LINKS"), &SocketApi::command_MANAGE_PUBLIC_LINKS },
        { QStringLiteral("COPY_PUBLIC_LINK"), &SocketApi::command_COPY_PUBLIC_LINK },
        { QStringLiteral("COPY_PRIVATE_LINK"), &SocketApi::command_COPY_PRIVATE_LINK },
        { QStringLiteral("EMAIL_PRIVATE_LINK"), &SocketApi::command_EMAIL_PRIVATE_LINK },
        { QStringLiteral("OPEN_PRIVATE_LINK"), &SocketApi::command_OPEN_PRIVATE_LINK },
        { QStringLiteral("GET_STRINGS"), &SocketApi::command_GET_STRINGS },
        { QStringLiteral("GET_MENU_ITEMS"), &SocketApi::command_GET_MENU_ITEMS },
    };
    return handlers.value(verb, nullptr);
}

// ---- paths ---------------------------------------------------------------------------------------------------

SocketApi::FileData SocketApi::FileData::get(const QString &localFile)
{
    FileData data;
    // Cleaned first, so that "Box/./a" and "Box//a" find the same folder and journal entry as
    // "Box/a".
    data.localPath = withoutTrailingSlash(QDir::cleanPath(localFile));
    // Only absolute paths inside a sync folder are answered; cleaning leaves ".." only where it climbs out.
    if (!QDir::isAbsolutePath(data.localPath) || data.localPath.split(QLatin1Char('/')).contains(QLatin1String("..")))
        return data;
    // A null folder means that the path is not in a sync folder. The other fields except localPath
    // are empty then, so callers test the folder first.
    data.folder = FolderMan::instance() ? FolderMan::instance()->folderForPath(data.localPath) : nullptr;
    if (!data.folder)
        return data;

    // One more than the folder's length skips the slash: "/home/u/Box" has 11 characters, so
    // "/home/u/Box/docs/a.txt" gives "docs/a.txt" from position 12. For the folder itself nothing
    // is left, and the relative path is empty.
    data.relativePath = data.localPath.mid(data.folder->cleanPath().length() + 1);
    data.serverPath = data.folder->remotePath();
    if (!data.relativePath.isEmpty()) {
        // A remote path of "/" gives "/docs/a.txt", and "/Photos" gives "/Photos/docs/a.txt". The
        // check avoids a double slash in the first case.
        if (!data.serverPath.endsWith(QLatin1Char('/')))
            data.serverPath += QLatin1Char('/');
        data.serverPath += data.relativePath;
    }
    return data;
}

// Without a folder the record stays as constructed, so callers ask isValid() before they use it.
SyncJournalFileRecord SocketApi::FileData::journalRecord() const
{
    SyncJournalFileRecord record;
    if (folder)
        folder->journalDb().getFileRecord(relativePath.toUtf8(), &record);
    return record;
}

// A path outside every sync folder has no tracker to ask and gets StatusNone.
SyncFileStatus SocketApi::FileData::syncFileStatus() const
{
    if (!folder)
        return SyncFileStatus(SyncFileStatus::StatusNone);
    return folder->syncEngine().statusTracker().fileStatus(relativePath);
}

// ---- commands ------------------------------------------------------------------------------------------------

void SocketApi::command_RETRIEVE_FOLDER_STATUS(const QString &argument, SocketListener *listener)
{
    // Folders are asked about the same way as files.
    command_RETRIEVE_FILE_STATUS(argument, listener);
}

void SocketApi::command_RETRIEVE_FILE_STATUS(const QString &argument, SocketListener *listener)
{
    const FileData fileData = FileData::get(argument);
    QString statusString;
    if (!fileData.folder) {
        statusString = QStringLiteral("NOP");
    } else {
        // Asking is also subscribing: from now on this listener receives status pushes for the
        // whole directory, not just for this file.
        listener->directoryFilter.storeHash(directoryHash(fileData.localPath));
        statusString = fileData.syncFileStatus().toSocketAPIString();
    }
    // Echoes the argument and not the cleaned path, so that the extension can match the answer
    // with its question.
    listener->sendMessage(QStringLiteral("STATUS:") + statusString + QLatin1Char(':') + QDir::toNativeSeparators(argument));
}

void SocketApi::command_VERSION(const QString &, SocketListener *listener)
{
    listener->sendMessage(QStringLiteral("VERSION:") + Theme::instance()->version() + QStringLiteral(":1.1"));
}

void SocketApi::command_SHARE_MENU_TITLE(const QString &, SocketListener *listener)
{
    listener->sendMessage(QStringLiteral("SHARE_MENU_TITLE:")
        + tr("Share with %1", "parameter is Corbelle").arg(Theme::instance()->appNameGUI()));
}

void SocketApi::command_SHARE(const QString &localFile, SocketListener *listener)
{
    processShareRequest(localFile, listener, ShareDialogStartPage(0));
}

void SocketApi::command_MANAGE_PUBLIC_LINKS(const QString &, SocketListener *)
{
}

void SocketApi::command_COPY_PUBLIC_LINK(const QString &, SocketListener *)
{
}

// The extension gets no reply; the result shows only in the clipboard.
void SocketApi::command_COPY_PRIVATE_LINK(const QString &localFile, SocketListener *)
{
    fetchPrivateLinkUrlHelper(localFile, [this](const QString &link) { copyUrlToClipboard(link); });
}

void SocketApi::command_EMAIL_PRIVATE_LINK(const QString &localFile, SocketListener *)
{
    fetchPrivateLinkUrlHelper(localFile, [this](const QString &link) { emailPrivateLink(link); });
}

void SocketApi::command_OPEN_PRIVATE_LINK(const QString &localFile, SocketListener *)
{
    fetchPrivateLinkUrlHelper(localFile, [this](const QString &link) { openPrivateLink(link); });
}

void SocketApi::command_GET_STRINGS(const QString &argument, SocketListener *listener)
{
    // Built at the first request and kept, so the translations are those of that moment.
    static const QVector<QPair<QString, QString>> strings = {
        { QStringLiteral("SHARE_MENU_TITLE"), tr("Share options") },
        { QStringLiteral("CONTEXT_MENU_TITLE"), tr("Share via %1").arg(Theme::instance()->appNameGUI()) },
        { QStringLiteral("COPY_PRIVATE_LINK_MENU_TITLE"), tr("Copy private link to clipboard") },
        { QStringLiteral("EMAIL_PRIVATE_LINK_MENU_TITLE"), tr("Send private link by email ...") },
    };
    listener->sendMessage(QStringLiteral("GET_STRINGS:BEGIN"));
    // An empty argument selects every string, and an unknown key leaves only the BEGIN and END
    // lines. The two values go into arg together, so a percent sign in a title is not taken for a
    // placeholder.
    for (const auto &key_value : strings) {
        if (argument.isEmpty() || argument == key_value.first)
            listener->sendMessage(QStringLiteral("STRING:%1:%2").arg(key_value.first, key_value.second));
    }
    listener->sendMessage(QStringLiteral("GET_STRINGS:END"));
}

// BEGIN and END are sent even when there is nothing to offer, so the extension knows when the list
// is complete.
void SocketApi::command_GET_MENU_ITEMS(const QString &argument, SocketListener *listener)
{
    listener->sendMessage(QStringLiteral("GET_MENU_ITEMS:BEGIN"));
    // Sharing is offered for one file at a time.
    if (!argument.contains(recordSeparator)) {
        const FileData fileData = FileData::get(argument);
        if (fileData.folder && fileData.folder->accountState()->isConnected())
            sendSharingContextMenuOptions(fileData, listener);
    }
    listener->sendMessage(QStringLiteral("GET_MENU_ITEMS:END"));
}

// The caller has checked that the folder is not null. Without the server's share API no item is
// sent at all.
void SocketApi::sendSharingContextMenuOptions(const FileData &fileData, SocketListener *listener)
{
    const SyncJournalFileRecord record = fileData.journalRecord();
    const bool isOnTheServer = record.isValid();
    if (!fileData.folder->accountState()->account()->capabilities().shareAPI())
        return;

    // Null permissions mean that nothing is known, and this is not treated as a refusal. Only a
    // known set without the reshare right disables the entry.
    const RemotePermissions perms = record.remotePerm;
    if (isOnTheServer && !perms.isNull() && !perms.hasPermission(RemotePermissions::CanReshare)) {
        listener->sendMessage(QStringLiteral("MENU_ITEM:DISABLED:d:") + tr("Resharing this file is not allowed"));
    } else {
        // A file without a journal record still shows the entry, but disabled:
        // "MENU_ITEM:SHARE:d:" instead of "MENU_ITEM:SHARE::", each followed by the title.
        const QString flags = isOnTheServer ? QStringLiteral("::") : QStringLiteral(":d:");
        listener->sendMessage(QStringLiteral("MENU_ITEM:SHARE") + flags + tr("Share options"));
    }
}

// The first reason that applies is sent back in place of OK. The order matters, since every check
// after the first uses the folder. Only the root of a folder synced with "/" fails as
// CANNOTSHAREROOT; the root of one synced with "/Photos" can be shared.
void SocketApi::processShareRequest(const QString &localFile, SocketListener *listener, ShareDialogStartPage startPage)
{
    const QString echo = QDir::toNativeSeparators(localFile);
    const FileData fileData = FileData::get(localFile);
    QString reason;
    if (!fileData.folder)
        reason = QStringLiteral("NOP");
    else if (!fileData.folder->accountState()->isConnected())
        reason = QStringLiteral("NOTCONNECTED");
    // The folder's root has no journal record; it is on the server as the folder's remote path.
    else if (!fileData.relativePath.isEmpty() && !fileData.journalRecord().isValid())
        reason = QStringLiteral("NOTSYNCED");
    else if (fileData.serverPath == QLatin1String("/"))
        reason = QStringLiteral("CANNOTSHAREROOT");

    if (!reason.isEmpty()) {
        listener->sendMessage(QStringLiteral("SHARE:") + reason + QLatin1Char(':') + echo);
        return;
    }
    // The answer goes out before the signal, because directly connected slots run to their end
    // before emit returns, and the extension would wait for them.
    listener->sendMessage(QStringLiteral("SHARE:OK:") + echo);
    emit shareCommandReceived(fileData.serverPath, fileData.localPath, startPage);
}

// Common first half of the three private link commands; targetFun decides what happens with the
// link. For an unknown path or one without a journal record it ends here, and targetFun is not
// called.
void SocketApi::fetchPrivateLinkUrlHelper(const QString &localFile, const std::function<void(const QString &url)> &targetFun)
{
    const FileData fileData = FileData::get(localFile);
    if (!fileData.folder) {
        qCWarning(lcSocketApi) << "Unknown path" << localFile;
        return;
    }
    const SyncJournalFileRecord record = fileData.journalRecord();
    if (!record.isValid())
        return;
    fetchPrivateLinkUrl(fileData.folder->accountState()->account(), fileData.serverPath, record.numericFileId(), this,
        targetFun);
}

void SocketApi::copyUrlToClipboard(const QString &link)
{
    // Names the ordinary clipboard, as opposed to the mouse selection that X11 has besides it.
    QApplication::clipboard()->setText(link, QClipboard::Clipboard);
}

void SocketApi::emailPrivateLink(const QString &link)
{
    Utility::openEmailComposer(tr("I shared something with you"), link, nullptr);
}

void SocketApi::openPrivateLink(const QString &link)
{
    // The link comes from the server: anything but a web page would be opened by some other program.
    const QUrl url = QUrl::fromUserInput(link);
    // Checked after the conversion, since fromUserInput can turn plain text into a web or a file
    // address. What is tested is exactly what is opened.
    if (!Utility::isWebUrl(url)) {
        qCWarning(lcSocketApi) << "Not opening a private link that is no web address:" << link;
        return;
    }
    Utility::openBrowser(url, nullptr);
}

// ---- pushes --------------------------------------------------------------------------------------------------

QString SocketApi::buildRegisterPathMessage(const QString &path) const
{
    // Uses the same path form as buildMessage, so a later UNREGISTER_PATH names the folder exactly
    // as it was announced.
    return QStringLiteral("REGISTER_PATH:") + wireForm(path);
}

// With doWait each connection may block for up to a second, so three slow ones can hold the caller
// for three.
void SocketApi::broadcastMessage(const QString &message, bool doWait)
{
    // A wait may let a connection report its end; the list itself only changes when one is deleted.
    std::vector<SocketListener *> listeners;
    for (const auto &listener : _listeners)
        listeners.push_back(listener.get());
    for (SocketListener *listener : listeners)
        listener->sendMessage(message, doWait);
}

// The alias set keeps a repeated call from announcing a folder twice. It is separate from the list
// that slotNewConnection sends to a new connection.
void SocketApi::slotRegisterPath(const QString &alias)
{
    if (_announcedAliases.contains(alias))
        return;
    Folder *f = FolderMan::instance() ? FolderMan::instance()->folder(alias) : nullptr;
    if (f)
        broadcastMessage(buildRegisterPathMessage(withoutTrailingSlash(f->path())));
    _announcedAliases.insert(alias);
}

// Has to run while the folder manager still knows the alias, because the path for the message is
// looked up there. It waits for the write, so the line is normally out before the caller goes on.
void SocketApi::slotUnregisterPath(const QString &alias)
{
    if (!_announcedAliases.contains(alias))
        return;
    Folder *f = FolderMan::instance() ? FolderMan::instance()->folder(alias) : nullptr;
    if (f)
        broadcastMessage(buildMessage(QStringLiteral("UNREGISTER_PATH"), withoutTrailingSlash(f->path())), true);
    _announcedAliases.remove(alias);
}

// Reaches only listeners whose filter matches the directory. One that asked about
// "/home/u/Box/a.txt" also hears of "/home/u/Box/b.txt", but of "/home/u/Box/docs/c.txt" only if
// it asked in "docs" too or the filter bits happen to coincide.
void SocketApi::broadcastStatusPushMessage(const QString &systemPath, SyncFileStatus fileStatus)
{
    const QString msg = buildMessage(QStringLiteral("STATUS"), systemPath, fileStatus.toSocketAPIString());
    const uint hash = directoryHash(systemPath);
    std::vector<SocketListener *> listeners;
    for (const auto &listener : _listeners) {
        if (listener->directoryFilter.isHashMaybeStored(hash))
            listeners.push_back(listener.get());
    }
    for (SocketListener *listener : listeners)
        listener->sendMessage(msg);
}

// Tells the extensions to refresh after a sync run has changed its state. Statuses outside the
// list send nothing, so a running sync causes no repeated refreshes.
void SocketApi::slotUpdateFolderView(Folder *f)
{
    if (!f || _listeners.empty())
        return;

    const SyncResult::Status status = f->syncResult().status();
    switch (status) {
    case SyncResult::SyncPrepare:
    case SyncResult::Success:
    case SyncResult::Problem:
    case SyncResult::Error:
    case SyncResult::SetupError:
    case SyncResult::Paused: {
        const QString rootPath = withoutTrailingSlash(f->path());
        // The root's status is filed under its parent directory: for "/home/u/Box" that is
        // "/home/u", so it reaches those who asked about something there. UPDATE_VIEW below goes
        // to every connection, whatever it asked about.
        broadcastStatusPushMessage(rootPath, f->syncEngine().statusTracker().fileStatus(QString()));
        broadcastMessage(buildMessage(QStringLiteral("UPDATE_VIEW"), rootPath));
        break;
    }
    default:
        qCDebug(lcSocketApi) << "Not sending UPDATE_VIEW for" << f->alias() << "because status() is" << int(status);
    }
}

} // namespace KZM
