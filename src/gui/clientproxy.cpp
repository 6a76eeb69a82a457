/*
 * Moves proxy settings from ConfigFile into Qt's application-wide proxy, and answers separate
 * questions about the system proxy. setupQtProxyFromConfig() runs synchronously: it reads the
 * type, host and login, then installs the result. lookupSystemProxyAsync() leaves that global
 * setting alone: it starts a SystemProxyRunnable on a pool thread and hands the answer to the
 * caller's slot through a signal.
 */
#include "clientproxy.h"

#include "configfile.h"

#include <QLoggingCategory>
#include <QNetworkProxyFactory>
#include <QThreadPool>

namespace KZM {

Q_LOGGING_CATEGORY(lcClientProxy, "corbelle.sync.clientproxy", QtInfoMsg)

ClientProxy::ClientProxy(QObject *parent)
    : QObject(parent)
{
}

QString printQNetworkProxy(const QNetworkProxy &proxy)
{
    return QStringLiteral("%1://%2:%3").arg(proxy.type()).arg(proxy.hostName()).arg(proxy.port());
}

bool ClientProxy::isUsingSystemDefault()
{
    ConfigFile cfg;
    if (!cfg.exists())
        return false;
    return cfg.proxyType() == QNetworkProxy::DefaultProxy;
}

const char *ClientProxy::proxyTypeToCStr(QNetworkProxy::ProxyType type)
{
    switch (type) {
    case QNetworkProxy::DefaultProxy:
        return "DefaultProxy";
    case QNetworkProxy::Socks5Proxy:
        return "Socks5Proxy";
    case QNetworkProxy::NoProxy:
        return "NoProxy";
    case QNetworkProxy::HttpProxy:
        return "HttpProxy";
    case QNetworkProxy::HttpCachingProxy:
        return "HttpCachingProxy";
    case QNetworkProxy::FtpCachingProxy:
        return "FtpCachingProxy";
    }
    // Reached for a number cast to the enum that matches no case above. Having no default label
    // lets the compiler warn when an enumerator lacks a case.
    return "NoProxy";
}

void ClientProxy::setupQtProxyFromConfig()
{
    ConfigFile cfg;
    int proxyType = QNetworkProxy::DefaultProxy;
    QNetworkProxy proxy;

    if (cfg.exists()) {
        proxyType = cfg.proxyType();
        const QString host = cfg.proxyHostName();
        if (!host.isEmpty()) {
            // The type here is a placeholder: the SOCKS5 and HTTP cases below set the real one
            // with setType(), which keeps host, port and login. With an empty host the proxy stays
            // default-constructed and the login is not read.
            proxy = QNetworkProxy(QNetworkProxy::DefaultProxy, host, quint16(cfg.proxyPort()));
            if (cfg.proxyNeedsAuth()) {
                proxy.setUser(cfg.proxyUser());
                proxy.setPassword(cfg.proxyPassword());
            }
        }
    }

    switch (proxyType) {
    case QNetworkProxy::DefaultProxy: {
        qCInfo(lcClientProxy) << "Set proxy configuration to use the prefered system proxy for http tcp connections";
        QNetworkProxyQuery query;
        query.setProtocolTag(QStringLiteral("http"));
        query.setQueryType(QNetworkProxyQuery::TcpSocket);
        // The query has to come before setUseSystemConfiguration(false), because that call removes
        // the application's proxy factory, which the query consults. The answer replaces a proxy
        // built from the file's host, and value(0) copes with an empty list.
        const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(query);
        proxy = proxies.value(0);
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QNetworkProxy::setApplicationProxy(proxy);
        break;
    }
    case QNetworkProxy::Socks5Proxy:
        proxy.setType(QNetworkProxy::Socks5Proxy);
        qCInfo(lcClientProxy).noquote() << "Set proxy configuration to SOCKS5" << printQNetworkProxy(proxy);
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QNetworkProxy::setApplicationProxy(proxy);
        break;
    case QNetworkProxy::NoProxy:
        qCInfo(lcClientProxy) << "Set proxy configuration to use NO proxy";
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        break;
    case QNetworkProxy::HttpProxy:
        proxy.setType(QNetworkProxy::HttpProxy);
        qCInfo(lcClientProxy).noquote() << "Set proxy configuration to HTTP" << printQNetworkProxy(proxy);
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QNetworkProxy::setApplicationProxy(proxy);
        break;
    // Other types, such as the caching proxies, leave the current application proxy untouched.
    default:
        break;
    }
}

void ClientProxy::lookupSystemProxyAsync(const QUrl &url, QObject *dst, const char *slot)
{
    auto runnable = new SystemProxyRunnable(url);
    // Connected before start(), since the pool thread may emit at once. The signal is emitted
    // outside the receiver's thread, so the automatic connection queues it.
    QObject::connect(runnable, SIGNAL(systemProxyLookedUp(QNetworkProxy)), dst, slot);
    QThreadPool::globalInstance()->start(runnable);
}

SystemProxyRunnable::SystemProxyRunnable(const QUrl &url)
    : _url(url)
{
}

void SystemProxyRunnable::run()
{
    // A queued signal copies its argument through the meta-type system, which needs the type
    // registered under this name before the emit.
    qRegisterMetaType<QNetworkProxy>("QNetworkProxy");
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(_url));
    if (proxies.isEmpty())
        emit systemProxyLookedUp(QNetworkProxy(QNetworkProxy::NoProxy));
    else
        emit systemProxyLookedUp(proxies.first());
}

} // namespace KZM
