#pragma once

#include <QDialog>

namespace KZM {

class AccountState;

/**
 * The settings window, as far as the tray calls it. The window itself is not built yet: nothing creates one,
 * the tray holds none, and its "Settings ..." entry is disabled until it exists.
 */
class SettingsDialog : public QDialog
{
    Q_OBJECT
public:
    using QDialog::QDialog;

    /** Marks every account page as held back by a ransomware alarm. */
    virtual void setSyncBlock(bool block) = 0;

public slots:
    /** Refreshes the activity page of @p accountState when it is connected. */
    virtual void slotRefreshActivity(KZM::AccountState *accountState) = 0;
};

} // namespace KZM
