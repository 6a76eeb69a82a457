#include "kestrumhttpcredspage.h"

#include "creds/httpcredentialsgui.h"
#include "kestrumwizard.h"
#include "qprogressindicator.h"
#include "theme.h"
#include "wizardcommon.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

namespace KZM {

class Ui_KestrumHttpCredsPage
{
public:
    QGridLayout *gridLayout;
    QLabel *topLabel;
    QFormLayout *formLayout;
    QLabel *usernameLabel;
    QLineEdit *leUsername;
    QLabel *passwordLabel;
    QLineEdit *lePassword;
    QLabel *errorLabel;
    QLabel *tokenLabel;
    QHBoxLayout *resultLayout;
    QLabel *bottomLabel;

    void setupUi(QWidget *page)
    {
        page->setObjectName(QStringLiteral("KestrumHttpCredsPage"));
        gridLayout = new QGridLayout(page);
        topLabel = new QLabel(page);
        topLabel->setObjectName(QStringLiteral("topLabel"));
        topLabel->setTextFormat(Qt::RichText);
        topLabel->setAlignment(Qt::AlignCenter);
        topLabel->setWordWrap(true);
        gridLayout->addWidget(topLabel, 0, 0, 1, 3);

        tokenLabel = new QLabel(page);
        tokenLabel->setObjectName(QStringLiteral("tokenLabel"));
        tokenLabel->setTextFormat(Qt::RichText);
        tokenLabel->setWordWrap(true);
        tokenLabel->setOpenExternalLinks(true);
        gridLayout->addWidget(tokenLabel, 1, 1);

        formLayout = new QFormLayout;
        usernameLabel = new QLabel(page);
        usernameLabel->setObjectName(QStringLiteral("usernameLabel"));
        leUsername = new QLineEdit(page);
        leUsername->setObjectName(QStringLiteral("leUsername"));
        usernameLabel->setBuddy(leUsername);
        passwordLabel = new QLabel(page);
        passwordLabel->setObjectName(QStringLiteral("passwordLabel"));
        lePassword = new QLineEdit(page);
        lePassword->setObjectName(QStringLiteral("lePassword"));
        lePassword->setEchoMode(QLineEdit::Password);
        passwordLabel->setBuddy(lePassword);
        errorLabel = new QLabel(page);
        errorLabel->setObjectName(QStringLiteral("errorLabel"));
        errorLabel->setTextFormat(Qt::RichText);
        errorLabel->setOpenExternalLinks(true);
        formLayout->addRow(usernameLabel, leUsername);
        formLayout->addRow(passwordLabel, lePassword);
        formLayout->addRow(errorLabel);
        gridLayout->addLayout(formLayout, 3, 1);

        resultLayout = new QHBoxLayout;
        gridLayout->addLayout(resultLayout, 5, 1);

        bottomLabel = new QLabel(page);
        bottomLabel->setObjectName(QStringLiteral("bottomLabel"));
        bottomLabel->setTextFormat(Qt::RichText);
        gridLayout->addWidget(bottomLabel, 6, 0, 1, 3);
        retranslateUi(page);
    }

    void retranslateUi(QWidget *)
    {
        usernameLabel->setText(KestrumHttpCredsPage::tr("&Username"));
        passwordLabel->setText(KestrumHttpCredsPage::tr("&Password"));
    }
};

KestrumHttpCredsPage::KestrumHttpCredsPage(QWidget *parent)
    : AbstractCredentialsWizardPage()
    , _ui(new Ui_KestrumHttpCredsPage)
    , _progressIndi(new QProgressIndicator(this))
    , _kzWizard(qobject_cast<KestrumWizard *>(parent))
{
    _ui->setupUi(this);

    registerField(QStringLiteral("KZUser*"), _ui->leUsername);
    registerField(QStringLiteral("KZPasswd*"), _ui->lePassword);

    Theme *theme = Theme::instance();
    switch (theme->userIDType()) {
    case Theme::UserIDEmail:
        _ui->usernameLabel->setText(tr("&Email"));
        break;
    case Theme::UserIDCustom:
        _ui->usernameLabel->setText(theme->customUserID());
        break;
    default:
        break;
    }
    _ui->leUsername->setPlaceholderText(theme->userIDHint());

    setTitle(WizardCommon::titleTemplate().arg(tr("Connect to %1").arg(theme->appNameGUI())));
    setSubTitle(WizardCommon::subTitleTemplate().arg(tr("Enter user credentials")));

    _ui->resultLayout->addWidget(_progressIndi);
    stopSpinner();
    setupCustomization();

    setButtonText(QWizard::BackButton, tr("< &Back"));
    setButtonText(QWizard::NextButton, tr("&Next >"));
}

KestrumHttpCredsPage::~KestrumHttpCredsPage()
{
    delete _ui;
}

void KestrumHttpCredsPage::setupCustomization()
{
    _ui->topLabel->hide();
    _ui->bottomLabel->hide();
    Theme *theme = Theme::instance();
    WizardCommon::setupCustomMedia(theme->customMedia(Theme::kZSetupTop), _ui->topLabel);
    WizardCommon::setupCustomMedia(theme->customMedia(Theme::kZSetupBottom), _ui->bottomLabel);
}

void KestrumHttpCredsPage::initializePage()
{
    WizardCommon::initErrorLabel(_ui->errorLabel);

    AccountPtr account = _kzWizard ? _kzWizard->account() : AccountPtr();
    if (!account)
        return;
    if (auto *httpCreds = qobject_cast<HttpCredentials *>(account->credentials())) {
        const QString user = httpCreds->fetchUser();
        if (!user.isEmpty())
            _ui->leUsername->setText(user);
    } else {
        // The user may have typed "https://user:pass@host" on the server page.
        if (!_kzWizard->addressUser.isEmpty())
            _ui->leUsername->setText(_kzWizard->addressUser);
        if (!_kzWizard->addressPassword.isEmpty())
            _ui->lePassword->setText(_kzWizard->addressPassword);
    }
    const QString tokenText = HttpCredentialsGui::requestAppPasswordText(account.data());
    _ui->tokenLabel->setText(tokenText);
    _ui->tokenLabel->setVisible(!tokenText.isEmpty());
    _ui->leUsername->setFocus();
}

void KestrumHttpCredsPage::cleanupPage()
{
    _ui->leUsername->clear();
    _ui->lePassword->clear();
}

bool KestrumHttpCredsPage::validatePage()
{
    if (_ui->leUsername->text().isEmpty() || _ui->lePassword->text().isEmpty())
        return false;

    if (!_connected) {
        _ui->errorLabel->setVisible(false);
        startSpinner();
        // The typed credentials must be the ones that count, not a session cookie.
        if (_kzWizard && _kzWizard->account())
            _kzWizard->account()->clearCookieJar();
        emit completeChanged();
        emit connectToKZUrl(field(QStringLiteral("KZUrl")).toString().simplified());
        return false;
    }
    // Reset, so that coming back here tests again.
    _connected = false;
    emit completeChanged();
    stopSpinner();
    return true;
}

int KestrumHttpCredsPage::nextId() const
{
    return KestrumWizard::Page_AdvancedSetup;
}

void KestrumHttpCredsPage::setConnected()
{
    _connected = true;
    stopSpinner();
}

void KestrumHttpCredsPage::startSpinner()
{
    _ui->resultLayout->setEnabled(true);
    _progressIndi->setVisible(true);
    _progressIndi->startAnimation();
}

void KestrumHttpCredsPage::stopSpinner()
{
    _ui->resultLayout->setEnabled(false);
    _progressIndi->setVisible(false);
    _progressIndi->stopAnimation();
}

void KestrumHttpCredsPage::setErrorString(const QString &err)
{
    if (err.isEmpty()) {
        _ui->errorLabel->setVisible(false);
    } else {
        _ui->errorLabel->setVisible(true);
        _ui->errorLabel->setText(err);
    }
    emit completeChanged();
    stopSpinner();
}

AbstractCredentials *KestrumHttpCredsPage::getCredentials() const
{
    QSslCertificate certificate;
    QSslKey key;
    if (_kzWizard) {
        certificate = _kzWizard->clientCertificate;
        key = _kzWizard->clientKey;
    }
    return new HttpCredentialsGui(_ui->leUsername->text(), _ui->lePassword->text(), certificate, key);
}

} // namespace KZM
