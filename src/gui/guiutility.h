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
     * Starts a new e-mail with @p subject and @p body in the desktop's mail program, like openBrowser() with a
     * "mailto:" URL. Main thread only.
     */
    bool openEmailComposer(const QString &subject, const QString &body, QWidget *errorWidgetParent = nullptr);

} // namespace Utility
} // namespace KZM
