/*
 * Catches the http and https addresses that the program opens: Qt's handler table points at the
 * object from construction to destruction, and its slot records each address before announcing it.
 */
#include "browsercatcher.h"

#include <QDesktopServices>
#include <QStandardPaths>

namespace KZM {
namespace Test {

BrowserCatcher::BrowserCatcher()
{
    // Qt finds the slot by this name at run time, so renaming openUrl() would break the catching
    // without a compile error.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "openUrl");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "openUrl");
}

BrowserCatcher::~BrowserCatcher()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
}

void BrowserCatcher::openUrl(const QUrl &url)
{
    _urls.append(url);
    emit urlOpened(url);
}

bool desktopBrowserAvailable()
{
    if (!qEnvironmentVariableIsEmpty("BROWSER") || !qEnvironmentVariableIsEmpty("DEFAULT_BROWSER"))
        return true;
    // What Qt looks for on Linux.
    for (const char *opener : { "xdg-open", "gnome-open", "kfmclient", "x-www-browser", "firefox", "mozilla", "netscape",
             "opera", "google-chrome" }) {
        if (!QStandardPaths::findExecutable(QLatin1String(opener)).isEmpty())
            return true;
    }
    return false;
}

} // namespace Test
} // namespace KZM
