/*
 * Hands addresses and e-mail drafts to the desktop's URL handler and answers questions about where
 * an address leads. The openers pass on what they are given, so an address that came from a server
 * has to pass isWebUrl() first. The comparisons look only at scheme, host and port and open no
 * connection.
 */
#include "guiutility.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QUrlQuery>

namespace KZM {

Q_LOGGING_CATEGORY(lcUtility, "corbelle.gui.utility", QtInfoMsg)

bool Utility::openBrowser(const QUrl &url, QWidget *errorWidgetParent)
{
    if (QDesktopServices::openUrl(url))
        return true;
    if (errorWidgetParent) {
        QMessageBox::warning(errorWidgetParent, QCoreApplication::translate("utility", "Could not open browser"),
            QCoreApplication::translate("utility",
                "There was an error when launching the browser to go to URL %1. Maybe no default browser is configured?")
                .arg(url.toString()));
    }
    qCWarning(lcUtility) << "QDesktopServices::openUrl failed for" << url;
    return false;
}

bool Utility::isWebUrl(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() && (scheme == QLatin1String("https") || scheme == QLatin1String("http"));
}

namespace {
    int portOf(const QUrl &url)
    {
        return url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
    }
}

bool Utility::isOnServer(const QUrl &url, const QUrl &server)
{
    // The scheme has to match too: an http address on an https server's host is not on that
    // server, even with the same explicit port.
    return isWebUrl(url) && url.scheme().compare(server.scheme(), Qt::CaseInsensitive) == 0
        && url.host().compare(server.host(), Qt::CaseInsensitive) == 0 && portOf(url) == portOf(server);
}

bool Utility::isDowngrade(const QUrl &from, const QUrl &to)
{
    return from.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
        && to.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0;
}

bool Utility::openEmailComposer(const QString &subject, const QString &body, QWidget *errorWidgetParent)
{
    QUrl url(QStringLiteral("mailto:"));
    QUrlQuery query;
    // Encoded before it goes into the query, so that a character such as & in the text does not
    // start a new query item: "a & b" becomes "a%20%26%20b".
    query.setQueryItems({ { QStringLiteral("subject"), QString::fromLatin1(QUrl::toPercentEncoding(subject)) },
        { QStringLiteral("body"), QString::fromLatin1(QUrl::toPercentEncoding(body)) } });
    url.setQuery(query);

    if (QDesktopServices::openUrl(url))
        return true;
    if (errorWidgetParent) {
        QMessageBox::warning(errorWidgetParent, QCoreApplication::translate("utility", "Could not open email client"),
            QCoreApplication::translate("utility",
                "There was an error when launching the email client to create a new message. Maybe no default email "
                "client is configured?"));
    }
    qCWarning(lcUtility) << "QDesktopServices::openUrl failed for" << url;
    return false;
}

} // namespace KZM
