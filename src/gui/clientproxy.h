#pragma once

#include <QNetworkProxy>
#include <QObject>
#include <QRunnable>
#include <QUrl>

namespace KZM {

/**
 * Turns the configured proxy into the application-wide proxy, and looks the system proxy up for a URL
 * without blocking the main thread. Holds no state; main thread only.
 */
class ClientProxy : public QObject
{
    Q_OBJECT
public:
    explicit ClientProxy(QObject *parent = nullptr);

    /** True only when the settings file exists and its proxy type is 0 (the system proxy). */
    static bool isUsingSystemDefault();
    /**
     * Looks up the system proxy for @p url on Qt's global thread pool and delivers it once to @p slot of
     * @p dst (a SLOT() signature taking one QNetworkProxy) through the event loop of @p dst's thread: the
     * first proxy the system names, or a NoProxy proxy when it names none.
     */
    static void lookupSystemProxyAsync(const QUrl &url, QObject *dst, const char *slot);
    /** The Qt enumerator name of @p type; "NoProxy" for values outside Qt's six. */
    static const char *proxyTypeToCStr(QNetworkProxy::ProxyType type);

public Q_SLOTS:
    /** Sets the application proxy from the settings file; the system proxy when there is no file. */
    void setupQtProxyFromConfig();

private:
    Q_DISABLE_COPY(ClientProxy)
};

/** "<type number>://<host>:<port>", for log lines. */
QString printQNetworkProxy(const QNetworkProxy &proxy);

/** One system-proxy lookup on a pool thread; the pool deletes it after run(). */
class SystemProxyRunnable : public QObject, public QRunnable
{
    Q_OBJECT
public:
    explicit SystemProxyRunnable(const QUrl &url);
    void run() override;

Q_SIGNALS:
    void systemProxyLookedUp(const QNetworkProxy &url);

private:
    QUrl _url;
};

} // namespace KZM
