/*
 * Listens for hidden windows across the application and decides whether one must come back or the
 * program must end. eventFilter() and settingsWindowClosed() only schedule; check() later runs
 * from the event loop and looks at the tray and the windows left. Two flags link them: one merges
 * repeated requests into a single check, the other carries the user's closing of the settings
 * window to it.
 */
#include "windowkeeper.h"

#include "systray.h"

#include <QApplication>
#include <QEvent>
#include <QLoggingCategory>
#include <QWidget>

#include <algorithm>
#include <utility>

namespace KZM {

Q_LOGGING_CATEGORY(lcWindowKeeper, "corbelle.gui.application", QtInfoMsg)

namespace {
    // A window the user works with; menus, tool tips and the like come and go with it.
    bool isUserWindow(const QWidget *widget)
    {
        if (!widget->isWindow())
            return false;
        const Qt::WindowType type = widget->windowType();
        return type == Qt::Window || type == Qt::Dialog || type == Qt::Sheet;
    }
}

WindowKeeper::WindowKeeper(std::function<void()> showSettings, QObject *parent)
    : QObject(parent)
    , _showSettings(std::move(showSettings))
{
    qApp->installEventFilter(this);
}

WindowKeeper::~WindowKeeper()
{
    qApp->removeEventFilter(this);
}

bool WindowKeeper::windowShown()
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    return std::any_of(windows.cbegin(), windows.cend(),
        [](const QWidget *window) { return isUserWindow(window) && window->isVisible(); });
}

void WindowKeeper::settingsWindowClosed()
{
    _settingsClosed = true;
    scheduleCheck();
}

bool WindowKeeper::eventFilter(QObject *watched, QEvent *event)
{
    // The widget test must come before the cast, since a filter on the application also sees
    // events of objects that are no widgets.
    if (event->type() == QEvent::Hide && watched->isWidgetType() && isUserWindow(static_cast<QWidget *>(watched)))
        scheduleCheck();
    return false;
}

void WindowKeeper::scheduleCheck()
{
    if (_checkScheduled)
        return;
    _checkScheduled = true;
    QMetaObject::invokeMethod(this, &WindowKeeper::check, Qt::QueuedConnection);
}

void WindowKeeper::check()
{
    // Cleared before anything else, so a window hidden from here on gets a check of its own.
    _checkScheduled = false;
    // Only the settings window closed last ends the program; one closed while another window stayed does not.
    const bool settingsClosed = std::exchange(_settingsClosed, false);
    if (Systray::isAvailable() || windowShown())
        return;
    if (settingsClosed) {
        qCInfo(lcWindowKeeper) << "No system tray and the settings window closed by the user: quitting";
        QCoreApplication::quit();
        return;
    }
    qCInfo(lcWindowKeeper) << "No system tray and no window left on screen: showing the settings window";
    if (_showSettings)
        _showSettings();
}

} // namespace KZM
