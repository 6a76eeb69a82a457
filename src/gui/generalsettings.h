#pragma once

#include <QWidget>

class TestGeneralSettings;

namespace KZM {

namespace Ui {
    class GeneralSettings;
}

/**
 * The "General" page of the settings window: start at login, server notifications, the remote poll interval,
 * the size above which new remote folders need confirmation, the about text and the update state.
 * Every change is written to the settings file at once. Main thread only.
 */
class GeneralSettings : public QWidget
{
    Q_OBJECT
public:
    explicit GeneralSettings(QWidget *parent = nullptr);
    ~GeneralSettings() override;
    QSize sizeHint() const override;

    /** The stored remote poll interval (ms) of each radio button, in the order 1, 5, 10, 30, 60 minutes. */
    static const int pollIntervals[5];

public slots:
    void slotStyleChanged();

private slots:
    void slotToggleLaunchOnStartup(bool enable);
    void slotToggleOptionalServerNotifications(bool enable);
    void slotShowInExplorerNavigationPane(bool checked);
    void loadMiscSettings();
    void saveMiscSettings();
    void slotUpdateInfo();

private:
    Q_DISABLE_COPY(GeneralSettings)

    void loadSyncTimeSettings();
    void saveSyncTimeSettings();
    void customizeStyle();

    Ui::GeneralSettings *_ui;
    bool _currentlyLoading = false;

    friend class ::TestGeneralSettings;
};

} // namespace KZM
