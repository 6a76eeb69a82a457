#pragma once

#include "sharedialog.h"
#include "socketapiserver.h"
#include "syncfilestatus.h"
#include "syncjournalfilerecord.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <bitset>
#include <functional>
#include <memory>
#include <vector>

class QIODevice;
class TestSocketApi;

namespace KZM {

class Folder;

/**
 * The directories an extension has asked about, as hashes: two of 1024 bits per directory. Entries are never
 * removed; a directory that was stored is always found, one that was not may be found anyway.
 */
class BloomFilter
{
public:
    void storeHash(uint hash);
    bool isHashMaybeStored(uint hash) const;

private:
    std::bitset<1024> _bits;
};

/** One connected file-manager extension: its connection and the directories it asked about. */
class SocketListener
{
public:
    explicit SocketListener(QIODevice *socket)
        : socket(socket)
    {
    }

    /**
     * Writes @p message as one line; with @p doWait, waits up to 1000 ms until it has left. An extension that
     * would have more than maxUnsentBytes waiting for it is disconnected instead.
     */
    void sendMessage(const QString &message, bool doWait = false) const;

    /** Most bytes an extension may leave unread: far more than any burst of answers and pushes. */
    static constexpr qint64 maxUnsentBytes = 16 * 1024 * 1024;

    QIODevice *socket; ///< not owned
    BloomFilter directoryFilter;
    bool discardingLine = false; ///< dropping the rest of an overlong line up to its line feed
};

/**
 * The client's end of the channel to file-manager extensions: they ask, one text line at a time, for the sync
 * status of the files they show, for menu texts and items, and for sharing; the client announces its sync
 * folders and pushes status changes of files in the directories each extension looked at. Only paths inside a
 * sync folder get an answer about anything. Made once by the folder manager; main thread only.
 */
class SocketApi : public QObject
{
    Q_OBJECT
public:
    /** Longest line an extension may send, line feed included; longer lines are dropped unanswered. */
    static constexpr int maxLineLength = 1024 * 1024;

    /** Listens at SocketApiServer::defaultServerName(); runs without connections when that fails. */
    explicit SocketApi(QObject *parent = nullptr);
    ~SocketApi() override;
    Q_DISABLE_COPY(SocketApi)

    bool isListening() const { return _localServer.isListening(); }
    /** Where it listens (or tried to). */
    QString serverName() const { return _serverName; }

public slots:
    /** Announces the local path of the folder @p alias to the extensions, once. */
    void slotRegisterPath(const QString &alias);
    /** Withdraws the folder @p alias; nothing for an alias that is not registered. */
    void slotUnregisterPath(const QString &alias);
    /** Pushes the state of @p folder's root and asks the extensions to refresh its view, once a run settled. */
    void slotUpdateFolderView(KZM::Folder *folder);
    /** Sends the status of @p systemPath (absolute, no trailing "/") to the extensions that asked about its directory. */
    void broadcastStatusPushMessage(const QString &systemPath, KZM::SyncFileStatus fileStatus);

signals:
    /** An extension asked to share @p localPath, which is @p sharePath on the server; the answer is already out. */
    void shareCommandReceived(const QString &sharePath, const QString &localPath, KZM::ShareDialogStartPage startPage);

private slots:
    void slotNewConnection();
    void onLostConnection();
    void slotSocketDestroyed(QObject *obj);
    void slotReadSocket();
    void copyUrlToClipboard(const QString &link);
    void emailPrivateLink(const QString &link);
    void openPrivateLink(const QString &link);

private:
    /** A local path an extension named, and the sync folder that holds it. */
    struct FileData
    {
        /** For the argument of a command; no folder unless it is an absolute path inside a sync folder. */
        static FileData get(const QString &localFile);
        SyncJournalFileRecord journalRecord() const;
        SyncFileStatus syncFileStatus() const;

        Folder *folder = nullptr;
        QString localPath; ///< cleaned, no trailing "/"
        QString relativePath; ///< below the folder; empty for its root
        QString serverPath; ///< the folder's remote path joined with relativePath
    };

    using Handler = void (SocketApi::*)(const QString &argument, SocketListener *listener);
    static Handler handlerFor(const QString &verb);

    SocketListener *listenerFor(const QObject *socket) const;
    void readLines(QIODevice *socket);
    void dispatchLine(const QByteArray &line, SocketListener *listener);

    void command_RETRIEVE_FOLDER_STATUS(const QString &argument, SocketListener *listener);
    void command_RETRIEVE_FILE_STATUS(const QString &argument, SocketListener *listener);
    void command_VERSION(const QString &argument, SocketListener *listener);
    void command_SHARE_MENU_TITLE(const QString &argument, SocketListener *listener);
    void command_SHARE(const QString &localFile, SocketListener *listener);
    void command_MANAGE_PUBLIC_LINKS(const QString &localFile, SocketListener *listener);
    void command_COPY_PUBLIC_LINK(const QString &localFile, SocketListener *listener);
    void command_COPY_PRIVATE_LINK(const QString &localFile, SocketListener *listener);
    void command_EMAIL_PRIVATE_LINK(const QString &localFile, SocketListener *listener);
    void command_OPEN_PRIVATE_LINK(const QString &localFile, SocketListener *listener);
    void command_GET_STRINGS(const QString &argument, SocketListener *listener);
    void command_GET_MENU_ITEMS(const QString &argument, SocketListener *listener);

    QString buildRegisterPathMessage(const QString &path) const;
    void broadcastMessage(const QString &message, bool doWait = false);
    void processShareRequest(const QString &localFile, SocketListener *listener, ShareDialogStartPage startPage);
    void fetchPrivateLinkUrlHelper(const QString &localFile, const std::function<void(const QString &url)> &targetFun);
    void sendSharingContextMenuOptions(const FileData &fileData, SocketListener *listener);

    QString _serverName;
    QSet<QString> _announcedAliases;
    std::vector<std::unique_ptr<SocketListener>> _listeners; ///< in connection order
    SocketApiServer _localServer; ///< its connections are its children

    friend class ::TestSocketApi;
};

} // namespace KZM
