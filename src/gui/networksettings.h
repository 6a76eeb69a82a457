#pragma once

#include <QWidget>

class TestNetworkSettings;

namespace KZM {

namespace Ui {
    class NetworkSettings;
}

/**
 * The "Network" page of the settings window: the proxy for every connection and the bandwidth limits.
 * Every change is written at once and handed to the running parts: a proxy change re-applies the application
 * proxy and restarts every account's connection check, a limit change reaches the running syncs.
 * The proxy password goes to the keychain, never into the settings file; when no keychain takes it, the page
 * says so. Main thread only.
 */
class NetworkSettings : public QWidget
{
    Q_OBJECT
public:
    explicit NetworkSettings(QWidget *parent = nullptr);
    ~NetworkSettings() override;
    QSize sizeHint() const override;

protected:
    void showEvent(QShowEvent *event) override;

private slots:
    void saveProxySettings();
    void saveBWLimitSettings();
    void checkEmptyProxyHost();

private:
    Q_DISABLE_COPY(NetworkSettings)

    void loadProxySettings();
    void loadBWLimitSettings();

    Ui::NetworkSettings *_ui;

    friend class ::TestNetworkSettings;
};

} // namespace KZM
