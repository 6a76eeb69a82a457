/*
 * Fills the proxy and bandwidth controls from the configuration file and writes them back when the
 * user changes them. The constructor loads before it connects the save slots, so that loading
 * cannot save. Each save slot reads its whole group of controls rather than the one that changed,
 * writes the configuration, and only then notifies the folder manager and, for the proxy, the
 * accounts. A manual proxy without a host is stored as no proxy, and the page falls back to that
 * choice the next time it is opened.
 */
#include "networksettings.h"
#include "ui_networksettings.h"

#include "accountmanager.h"
#include "clientproxy.h"
#include "configfile.h"
#include "folderman.h"

#include <QButtonGroup>
#include <QNetworkProxy>
#include <QShowEvent>

namespace KZM {

NetworkSettings::NetworkSettings(QWidget *parent)
    : QWidget(parent)
    , _ui(new Ui::NetworkSettings)
{
    _ui->setupUi(this);

    _ui->hostLineEdit->setPlaceholderText(tr("Hostname of proxy server"));
    _ui->userLineEdit->setPlaceholderText(tr("Username for proxy server"));
    _ui->passwordLineEdit->setPlaceholderText(tr("Password for proxy server"));
    // The item data carries the QNetworkProxy type; loading looks it up with findData and saving
    // reads it with currentData, so the order of the entries does not matter.
    _ui->typeComboBox->addItem(tr("HTTP(S) proxy"), QNetworkProxy::HttpProxy);
    _ui->typeComboBox->addItem(tr("SOCKS5 proxy"), QNetworkProxy::Socks5Proxy);

    _ui->authRequiredcheckBox->setEnabled(true);
    _ui->userLineEdit->setEnabled(true);
    _ui->passwordLineEdit->setEnabled(true);
    // toggled reports only changes, so the initial state has to be set by hand.
    _ui->authWidgets->setEnabled(_ui->authRequiredcheckBox->isChecked());
    _ui->passwordNotStoredLabel->hide();
    connect(_ui->authRequiredcheckBox, &QAbstractButton::toggled, _ui->authWidgets, &QWidget::setEnabled);
    connect(_ui->manualProxyRadioButton, &QAbstractButton::toggled, _ui->manualSettings, &QWidget::setEnabled);
    connect(_ui->manualProxyRadioButton, &QAbstractButton::toggled, _ui->typeComboBox, &QWidget::setEnabled);

    // Changing the combo box, spin boxes or check box from code emits the same signals as a user's
    // change; with the save slots already connected, half-loaded controls would overwrite the
    // stored settings.
    loadProxySettings();
    loadBWLimitSettings();

    connect(_ui->typeComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
        &NetworkSettings::saveProxySettings);
    // buttonClicked comes once for a user's choice and not for setChecked; toggled would come
    // twice, for the button switched off and the one switched on.
    connect(_ui->proxyButtonGroup, &QButtonGroup::buttonClicked, this, &NetworkSettings::saveProxySettings);
    connect(_ui->hostLineEdit, &QLineEdit::editingFinished, this, &NetworkSettings::saveProxySettings);
    connect(_ui->userLineEdit, &QLineEdit::editingFinished, this, &NetworkSettings::saveProxySettings);
    connect(_ui->passwordLineEdit, &QLineEdit::editingFinished, this, &NetworkSettings::saveProxySettings);
    connect(_ui->portSpinBox, &QAbstractSpinBox::editingFinished, this, &NetworkSettings::saveProxySettings);
    connect(_ui->authRequiredcheckBox, &QAbstractButton::toggled, this, &NetworkSettings::saveProxySettings);

    for (QAbstractButton *button : { static_cast<QAbstractButton *>(_ui->uploadLimitRadioButton),
             static_cast<QAbstractButton *>(_ui->noUploadLimitRadioButton),
             static_cast<QAbstractButton *>(_ui->autoUploadLimitRadioButton),
             static_cast<QAbstractButton *>(_ui->downloadLimitRadioButton),
             static_cast<QAbstractButton *>(_ui->noDownloadLimitRadioButton),
             static_cast<QAbstractButton *>(_ui->autoDownloadLimitRadioButton) }) {
        connect(button, &QAbstractButton::clicked, this, &NetworkSettings::saveBWLimitSettings);
    }
    connect(_ui->uploadSpinBox, QOverload<int>::of(&QSpinBox::valueChanged), this,
        &NetworkSettings::saveBWLimitSettings);
    connect(_ui->downloadSpinBox, QOverload<int>::of(&QSpinBox::valueChanged), this,
        &NetworkSettings::saveBWLimitSettings);

    // The mark follows each change of the text, while saving waits for editingFinished, so that
    // typing a host does not restart the connections at every key.
    connect(_ui->hostLineEdit, &QLineEdit::textChanged, this, &NetworkSettings::checkEmptyProxyHost);
    checkEmptyProxyHost();
}

NetworkSettings::~NetworkSettings()
{
    delete _ui;
}

QSize NetworkSettings::sizeHint() const
{
    return { 800, QWidget::sizeHint().height() };
}

void NetworkSettings::loadProxySettings()
{
    const ConfigFile cfg;
    const int type = cfg.proxyType();
    switch (type) {
    case QNetworkProxy::NoProxy:
        _ui->noProxyRadioButton->setChecked(true);
        break;
    case QNetworkProxy::DefaultProxy:
        _ui->systemProxyRadioButton->setChecked(true);
        break;
    case QNetworkProxy::Socks5Proxy:
    case QNetworkProxy::HttpProxy:
        _ui->typeComboBox->setCurrentIndex(_ui->typeComboBox->findData(type));
        _ui->manualProxyRadioButton->setChecked(true);
        break;
    default:
        break;
    }

    _ui->hostLineEdit->setText(cfg.proxyHostName());
    const int port = cfg.proxyPort();
    // A stored port of 0 stands for none and is shown as 8080; a stored 3128 stays 3128.
    _ui->portSpinBox->setValue(port == 0 ? 8080 : port);
    _ui->authRequiredcheckBox->setChecked(cfg.proxyNeedsAuth());
    _ui->userLineEdit->setText(cfg.proxyUser());
    _ui->passwordLineEdit->setText(cfg.proxyPassword());
}

void NetworkSettings::loadBWLimitSettings()
{
    const ConfigFile cfg;

    // The sign is the mode: 1 or more is a fixed limit, 0 is none, below 0 is automatic;
    // saveBWLimitSettings writes 1, 0 and -1.
    const int useDownloadLimit = cfg.useDownloadLimit();
    if (useDownloadLimit >= 1)
        _ui->downloadLimitRadioButton->setChecked(true);
    else if (useDownloadLimit == 0)
        _ui->noDownloadLimitRadioButton->setChecked(true);
    else
        _ui->autoDownloadLimitRadioButton->setChecked(true);
    // Loaded in every mode, so the number is still there when the user returns to a fixed limit.
    _ui->downloadSpinBox->setValue(cfg.downloadLimit());

    const int useUploadLimit = cfg.useUploadLimit();
    if (useUploadLimit >= 1)
        _ui->uploadLimitRadioButton->setChecked(true);
    else if (useUploadLimit == 0)
        _ui->noUploadLimitRadioButton->setChecked(true);
    else
        _ui->autoUploadLimitRadioButton->setChecked(true);
    _ui->uploadSpinBox->setValue(cfg.uploadLimit());
}

void NetworkSettings::saveProxySettings()
{
    checkEmptyProxyHost();

    ConfigFile cfg;
    // Only the manual branch with a host hands over a password, so the others keep this true and
    // hide the warning.
    bool passwordStored = true;
    if (_ui->noProxyRadioButton->isChecked()) {
        cfg.setProxyType(QNetworkProxy::NoProxy);
    } else if (_ui->systemProxyRadioButton->isChecked()) {
        cfg.setProxyType(QNetworkProxy::DefaultProxy);
    } else if (_ui->manualProxyRadioButton->isChecked()) {
        const int type = _ui->typeComboBox->currentData().toInt();
        const QString host = _ui->hostLineEdit->text();
        if (host.isEmpty()) {
            cfg.setProxyType(QNetworkProxy::NoProxy);
        } else {
            passwordStored = cfg.setProxyType(type, host, _ui->portSpinBox->value(),
                _ui->authRequiredcheckBox->isChecked(), _ui->userLineEdit->text(), _ui->passwordLineEdit->text());
        }
    }
    _ui->passwordNotStoredLabel->setVisible(!passwordStored);

    ClientProxy proxy;
    // Takes the proxy from the configuration, so it has to follow the writes above; the accounts
    // come last so that their new connection attempts find the new proxy in place.
    proxy.setupQtProxyFromConfig();
    if (FolderMan *folderMan = FolderMan::instance())
        folderMan->setDirtyProxy();
    if (AccountManager *accountManager = AccountManager::instance()) {
        for (const AccountStatePtr &accountState : accountManager->accounts())
            accountState->freshConnectionAttempt();
    }
}

void NetworkSettings::saveBWLimitSettings()
{
    ConfigFile cfg;

    if (_ui->downloadLimitRadioButton->isChecked())
        cfg.setUseDownloadLimit(1);
    else if (_ui->noDownloadLimitRadioButton->isChecked())
        cfg.setUseDownloadLimit(0);
    else if (_ui->autoDownloadLimitRadioButton->isChecked())
        cfg.setUseDownloadLimit(-1);
    cfg.setDownloadLimit(_ui->downloadSpinBox->value());

    if (_ui->uploadLimitRadioButton->isChecked())
        cfg.setUseUploadLimit(1);
    else if (_ui->noUploadLimitRadioButton->isChecked())
        cfg.setUseUploadLimit(0);
    else if (_ui->autoUploadLimitRadioButton->isChecked())
        cfg.setUseUploadLimit(-1);
    cfg.setUploadLimit(_ui->uploadSpinBox->value());

    if (FolderMan *folderMan = FolderMan::instance())
        folderMan->setDirtyNetworkLimits();
}

void NetworkSettings::checkEmptyProxyHost()
{
    // A disabled field is not marked, even when it is empty.
    if (_ui->hostLineEdit->isEnabled() && _ui->hostLineEdit->text().isEmpty())
        _ui->hostLineEdit->setStyleSheet(QStringLiteral("border: 1px solid red"));
    else
        _ui->hostLineEdit->setStyleSheet(QString());
}

void NetworkSettings::showEvent(QShowEvent *event)
{
    // A spontaneous show comes from the window system, for instance when a minimized window is
    // restored; it must not throw away a manual choice the user is still filling in.
    if (!event->spontaneous() && _ui->manualProxyRadioButton->isChecked() && _ui->hostLineEdit->text().isEmpty()) {
        _ui->noProxyRadioButton->setChecked(true);
        checkEmptyProxyHost();
        // setChecked does not emit buttonClicked, so the save has to be called here.
        saveProxySettings();
    }
    QWidget::showEvent(event);
}

} // namespace KZM
