#pragma once

#include <QLocalServer>
#include <QLocalSocket>
#include <QString>

namespace KZM {

/** One connected file-manager extension: a byte stream of text lines. */
using SocketApiSocket = QLocalSocket;

/**
 * The listening end of the file-manager channel: a local (Unix domain) socket in a directory only the user can
 * enter, so that only the user's own processes reach it. Every connection it hands out is its Qt child.
 * Main thread only.
 */
class SocketApiServer : public QLocalServer
{
    Q_OBJECT
public:
    explicit SocketApiServer(QObject *parent = nullptr);
    ~SocketApiServer() override;
    Q_DISABLE_COPY(SocketApiServer)

    /**
     * Listens at the absolute socket path @p name. Its directory is made (mode 0700) when missing and must be
     * a real directory of the user with no access for others; a socket file left behind by a program that is
     * gone is replaced, one that still answers is not. False, with failureText(), when not listening.
     */
    bool listen(const QString &name);

    /** The socket path of this user: "<runtime directory>/<app name>/socket"; empty without a runtime directory. */
    static QString defaultServerName();

    /** Empty when @p directory is fit to hold the socket (made and tightened here if needed), else why not. */
    static QString prepareDirectory(const QString &directory);

    /** Why the last listen() failed. */
    QString failureText() const { return _failure; }

private:
    QString _failure;
};

} // namespace KZM
