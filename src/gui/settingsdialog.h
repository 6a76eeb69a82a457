#pragma once

#include <QDialog>

namespace KZM {

class AccountState;

/**
 * The settings window as far as the tray uses it: an empty window until its pages exist. Made by the tray
 * controller (@p gui, not owned) without a parent widget. Main thread only.
 */
class SettingsDialog : public QDialog
{
    Q_OBJECT
public:
    explicit SettingsDialog(QObject *gui, QWidget *parent = nullptr)
        : QDialog(parent)
    {
        Q_UNUSED(gui)
        setObjectName(QStringLiteral("Settings"));
    }

    /** Set by the tray while a ransomware alarm holds syncing back; nothing in the window depends on it. */
    void setSyncBlock(bool block) { _syncBlock = block; }
    bool syncBlock() const { return _syncBlock; }

public slots:
    /** Refreshes the activity page of @p accountState when the account is connected. */
    void slotRefreshActivity(KZM::AccountState *accountState) { Q_UNUSED(accountState) }

private:
    bool _syncBlock = false;
};

} // namespace KZM
