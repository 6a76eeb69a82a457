#pragma once

#include <QString>
#include <QUrl>

class QWidget;

namespace KZM {
namespace Utility {

    /**
     * Opens @p url with the desktop's URL handler. On failure logs a warning and, when @p errorWidgetParent is
     * given, tells the user in a message box on it. Returns whether the handler took the URL. Main thread only.
     */
    bool openBrowser(const QUrl &url, QWidget *errorWidgetParent = nullptr);

    /**
     * True for a valid http or https address with a host: the only kind of address from a server that may be
     * handed to the desktop's URL handler, which would also start programs or open files and network shares.
     */
    bool isWebUrl(const QUrl &url);

    /** True for a web address (isWebUrl()) on @p server's own scheme, host and port: where its login may go. */
    bool isOnServer(const QUrl &url, const QUrl &server);

    /** True when going from @p from to @p to leaves https (for plain http, or any other scheme). */
    bool isDowngrade(const QUrl &from, const QUrl &to);

    /**
     * Starts a new e-mail with @p subject and @p body in the desktop's mail program, like openBrowser() with a
     * "mailto:" URL. Main thread only.
     */
    bool openEmailComposer(const QString &subject, const QString &body, QWidget *errorWidgetParent = nullptr);

} // namespace Utility
} // namespace KZM
