#pragma once

#include <QObject>

#include <functional>

namespace KZM {

/**
 * Where the desktop has no tray, the program's windows are the only way to reach it, so one of them stays on
 * screen while it runs. One rule for the moment the last of them goes, whichever window it was: when the user
 * closed the settings window itself, the program quits; otherwise (the setup wizard, the log window, a share
 * dialog, a question or message the program showed, the settings window hidden on the program's behalf) the
 * settings window comes back. With a tray it does nothing: the icon leads back to the windows.
 *
 * Watches the hide events of every top-level window of the application it is installed on; main thread only.
 */
class WindowKeeper : public QObject
{
    Q_OBJECT
public:
    /** @p showSettings brings the settings window back; the keeper is installed on the application at once. */
    explicit WindowKeeper(std::function<void()> showSettings, QObject *parent = nullptr);
    ~WindowKeeper() override;

    /** Whether a window of the program is on screen (a minimized one counts). */
    static bool windowShown();

public Q_SLOTS:
    /** The user closed the settings window (a hide on the program's behalf does not count). */
    void settingsWindowClosed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    Q_DISABLE_COPY(WindowKeeper)

    /** Runs once the hide and what it set off are over: a window that takes the place of the one gone counts. */
    void scheduleCheck();
    void check();

    std::function<void()> _showSettings;
    bool _settingsClosed = false;
    bool _checkScheduled = false;
};

} // namespace KZM
