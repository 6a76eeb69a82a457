#include "kestrumsetuppage.h"

#include "addcertificatedialog.h"
#include "kestrumconnectionmethoddialog.h"
#include "kestrumwizard.h"
#include "postfixlineedit.h"
#include "qprogressindicator.h"
#include "slideshow.h"
#include "theme.h"
#include "wizardcommon.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QFile>
#include <QFormLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QSslKey>
#include <QSslConfiguration>
#include <QTextCodec>
#include <QTimer>
#include <QNetworkAccessManager>

namespace KZM {

/** The page's widgets; object names as the tests and style sheets know them. */
class Ui_KestrumSetupPage
{
public:
    QVBoxLayout *verticalLayout;
    QLabel *topLabel;
    QHBoxLayout *slideLayout;
    QPushButton *prevButton;
    SlideShow *slideShow;
    QPushButton *nextButton;
    QWidget *login;
    QGridLayout *loginLayout;
    QLabel *label_2;
    PostfixLineEdit *leUrl;
    QHBoxLayout *resultLayout;
    QLabel *urlLabel;
    QLabel *errorLabel;
    QHBoxLayout *buttons;
    QPushButton *createAccountButton;
    QPushButton *loginButton;
    QLabel *installLink;
    QLabel *bottomLabel;

    void setupUi(QWidget *page)
    {
        page->setObjectName(QStringLiteral("KestrumSetupPage"));
        verticalLayout = new QVBoxLayout(page);

        topLabel = new QLabel(page);
        topLabel->setObjectName(QStringLiteral("topLabel"));
        topLabel->setTextFormat(Qt::RichText);
        topLabel->setAlignment(Qt::AlignCenter);
        topLabel->setWordWrap(true);
        verticalLayout->addWidget(topLabel);

        slideLayout = new QHBoxLayout;
        prevButton = new QPushButton(page);
        prevButton->setObjectName(QStringLiteral("prevButton"));
        prevButton->setFlat(true);
        prevButton->setFixedWidth(40);
        slideShow = new SlideShow(page);
        slideShow->setObjectName(QStringLiteral("slideShow"));
        QFont slideFont = slideShow->font();
        slideFont.setPointSize(12);
        slideFont.setBold(true);
        slideShow->setFont(slideFont);
        nextButton = new QPushButton(page);
        nextButton->setObjectName(QStringLiteral("nextButton"));
        nextButton->setFlat(true);
        nextButton->setFixedWidth(40);
        slideLayout->addWidget(prevButton);
        slideLayout->addWidget(slideShow, 1);
        slideLayout->addWidget(nextButton);
        verticalLayout->addLayout(slideLayout);

        login = new QWidget(page);
        login->setObjectName(QStringLiteral("login"));
        login->setMinimumHeight(80);
        loginLayout = new QGridLayout(login);
        label_2 = new QLabel(login);
        label_2->setObjectName(QStringLiteral("label_2"));
        leUrl = new PostfixLineEdit(login);
        leUrl->setObjectName(QStringLiteral("leUrl"));
        label_2->setBuddy(leUrl);
        resultLayout = new QHBoxLayout;
        resultLayout->setSpacing(0);
        urlLabel = new QLabel(login);
        urlLabel->setObjectName(QStringLiteral("urlLabel"));
        errorLabel = new QLabel(login);
        errorLabel->setObjectName(QStringLiteral("errorLabel"));
        errorLabel->setTextFormat(Qt::RichText);
        errorLabel->setOpenExternalLinks(true);
        loginLayout->addWidget(label_2, 0, 0);
        loginLayout->addWidget(leUrl, 0, 1);
        loginLayout->addLayout(resultLayout, 0, 2);
        loginLayout->addWidget(urlLabel, 0, 3);
        loginLayout->addWidget(errorLabel, 1, 0, 1, 4);
        verticalLayout->addWidget(login);

        buttons = new QHBoxLayout;
        buttons->setSpacing(6);
        buttons->setContentsMargins(0, 20, 0, 0);
        createAccountButton = new QPushButton(page);
        createAccountButton->setObjectName(QStringLiteral("createAccountButton"));
        createAccountButton->setMinimumWidth(150);
        loginButton = new QPushButton(page);
        loginButton->setObjectName(QStringLiteral("loginButton"));
        loginButton->setMinimumWidth(150);
        loginButton->setDefault(true);
        loginButton->setAutoDefault(false);
        buttons->addWidget(createAccountButton);
        buttons->addWidget(loginButton);
        verticalLayout->addLayout(buttons);

        installLink = new QLabel(page);
        installLink->setObjectName(QStringLiteral("installLink"));
        installLink->setOpenExternalLinks(true);
        verticalLayout->addWidget(installLink);

        bottomLabel = new QLabel(page);
        bottomLabel->setObjectName(QStringLiteral("bottomLabel"));
        bottomLabel->setTextFormat(Qt::RichText);
        verticalLayout->addWidget(bottomLabel);

        retranslateUi(page);
    }

    void retranslateUi(QWidget *page)
    {
        page->setWindowTitle(KestrumSetupPage::tr("Form"));
        topLabel->setText(KestrumSetupPage::tr("TextLabel"));
        label_2->setText(KestrumSetupPage::tr("Server Address"));
        leUrl->setPlaceholderText(KestrumSetupPage::tr("https://..."));
        errorLabel->setText(KestrumSetupPage::tr("Error Label"));
        createAccountButton->setText(KestrumSetupPage::tr("Register with a provider"));
        loginButton->setText(KestrumSetupPage::tr("Log in"));
        installLink->setText(KestrumSetupPage::tr("<a href=\"https://docs.corbelle.example/server/admin_manual/installation/\"><span style=\" text-decoration: underline; color:#7a7a7a;\">Host your own server</span></a>"));
        bottomLabel->setText(KestrumSetupPage::tr("TextLabel"));
    }
};

KestrumSetupPage::KestrumSetupPage(QWidget *parent)
    : QWizardPage()
    , _ui(new Ui_KestrumSetupPage)
    , _progressIndi(new QProgressIndicator(this))
    , _kzWizard(qobject_cast<KestrumWizard *>(parent))
{
    _ui->setupUi(this);

    Theme *theme = Theme::instance();
    setTitle(WizardCommon::titleTemplate().arg(tr("Connect to %1").arg(theme->appNameGUI())));
    setSubTitle(WizardCommon::subTitleTemplate().arg(tr("Setup %1 server").arg(theme->appNameGUI())));

    if (!theme->overrideServerUrl().isEmpty()) {
        _ui->leUrl->setEnabled(false);
    } else {
        _ui->leUrl->setPostfix(theme->wizardUrlPostfix());
        _ui->leUrl->setPlaceholderText(theme->wizardUrlHint());
    }

    registerField(QStringLiteral("KZUrl*"), _ui->leUrl);

    _ui->resultLayout->addWidget(_progressIndi);
    stopSpinner();

    setupCustomization();

    slotUrlChanged(QString());
    connect(_ui->leUrl, &QLineEdit::textChanged, this, &KestrumSetupPage::slotUrlChanged);
    connect(_ui->leUrl, &QLineEdit::editingFinished, this, &KestrumSetupPage::slotUrlEditFinished);

    _addCertDial = new AddCertificateDialog(this);

    _ui->createAccountButton->hide();
    _ui->loginButton->hide();
    _ui->installLink->hide();
    _ui->slideShow->hide();
}

KestrumSetupPage::~KestrumSetupPage()
{
    delete _ui;
}

KestrumWizard *KestrumSetupPage::kzWizard() const
{
    return _kzWizard;
}

void KestrumSetupPage::setupCustomization()
{
    _ui->topLabel->hide();
    _ui->bottomLabel->hide();
    Theme *theme = Theme::instance();
    const QVariant variant = theme->customMedia(Theme::kZSetupTop);
    if (!variant.isNull())
        WizardCommon::setupCustomMedia(variant, _ui->topLabel);
    WizardCommon::setupCustomMedia(theme->customMedia(Theme::kZSetupBottom), _ui->bottomLabel);
}

void KestrumSetupPage::slotUrlChanged(const QString &url)
{
    _authTypeKnown = false;
    // A login taken out of an earlier address does not belong to a new one.
    if (_kzWizard) {
        _kzWizard->addressUser.clear();
        _kzWizard->addressPassword.clear();
    }

    QString newUrl = url;
    if (url.endsWith(QLatin1String("index.php")))
        newUrl.chop(9);
    if (_kzWizard && _kzWizard->account()) {
        QString webDavPath = _kzWizard->account()->davPath();
        if (url.endsWith(webDavPath))
            newUrl.chop(webDavPath.length());
        if (webDavPath.endsWith(QLatin1Char('/'))) {
            webDavPath.chop(1);
            if (url.endsWith(webDavPath))
                newUrl.chop(webDavPath.length());
        }
    }
    if (newUrl != url)
        _ui->leUrl->setText(newUrl);

    if (!url.startsWith(QLatin1String("https://"))) {
        _ui->urlLabel->setPixmap(QPixmap(Theme::hidpiFileName(QStringLiteral(":/client/resources/lock-http.png"))));
        _ui->urlLabel->setToolTip(tr("This url is NOT secure as it is not encrypted.\nIt is not advisable to use it."));
    } else {
        _ui->urlLabel->setPixmap(QPixmap(Theme::hidpiFileName(QStringLiteral(":/client/resources/lock-https.png"))));
        _ui->urlLabel->setToolTip(tr("This url is secure. You can use it."));
    }
}

void KestrumSetupPage::slotUrlEditFinished()
{
    QString url = _ui->leUrl->fullText().trimmed();
    if (QUrl(url).isRelative() && !url.isEmpty()) {
        // No scheme: assume https. "//host" names the host already.
        url.prepend(url.startsWith(QLatin1String("//")) ? QLatin1String("https:") : QLatin1String("https://"));
    }
    _ui->leUrl->setFullText(url);
}

void KestrumSetupPage::setServerUrl(const QString &newUrl)
{
    _kzUrl = newUrl;
    if (_kzUrl.isEmpty()) {
        _ui->leUrl->clear();
        return;
    }
    _ui->leUrl->setText(_kzUrl);
}

bool KestrumSetupPage::isComplete() const
{
    return !_ui->leUrl->text().isEmpty() && !_checking;
}

void KestrumSetupPage::initializePage()
{
    WizardCommon::initErrorLabel(_ui->errorLabel);

    _authTypeKnown = false;
    _checking = false;

    QAbstractButton *nextButton = wizard() ? wizard()->button(QWizard::NextButton) : nullptr;
    if (auto *pushButton = qobject_cast<QPushButton *>(nextButton))
        pushButton->setDefault(true);
    setButtonText(QWizard::NextButton, tr("&Next >"));

    if (!Theme::instance()->overrideServerUrl().isEmpty()) {
        setCommitPage(true);
        setButtonText(QWizard::CommitButton, tr("&Next >"));
        validatePage();
        setVisible(false);
    } else {
        _ui->leUrl->setFocus();
    }
    if (wizard())
        wizard()->resize(wizard()->sizeHint());
}

void KestrumSetupPage::showEvent(QShowEvent *event)
{
    QWizardPage::showEvent(event);
    // The wizard hands the focus to one of its buttons once the page is shown: the field takes it after that.
    if (!event->spontaneous() && Theme::instance()->overrideServerUrl().isEmpty()) {
        QPointer<QLineEdit> address = _ui->leUrl;
        QTimer::singleShot(0, this, [address] {
            if (address && address->isVisible())
                address->setFocus(Qt::OtherFocusReason);
        });
    }
}

int KestrumSetupPage::nextId() const
{
    switch (_authType) {
    case DetermineAuthTypeJob::AuthBasic:
        return KestrumWizard::Page_HttpCreds;
    case DetermineAuthTypeJob::AuthOAuth:
        return KestrumWizard::Page_OAuthCreds;
    case DetermineAuthTypeJob::AuthWebFlow:
        return KestrumWizard::Page_WebView;
    case DetermineAuthTypeJob::AuthFlow2:
        return KestrumWizard::Page_Flow2AuthCreds;
    }
    if (_authType == 2)
        return 2;
    return KestrumWizard::Page_HttpCreds;
}

QString KestrumSetupPage::url() const
{
    return _ui->leUrl->fullText().simplified();
}

bool KestrumSetupPage::urlHasChanged() const
{
    const QUrl current = QUrl::fromUserInput(url());
    const QUrl stored = QUrl::fromUserInput(_kzUrl);
    auto withSlash = [](QString path) {
        if (!path.endsWith(QLatin1Char('/')))
            path += QLatin1Char('/');
        return path;
    };
    return current.host(QUrl::FullyDecoded) != stored.host(QUrl::FullyDecoded)
        || current.port(-1) != stored.port(-1)
        || withSlash(current.path(QUrl::FullyDecoded)) != withSlash(stored.path(QUrl::FullyDecoded));
}

void KestrumSetupPage::takeLoginOutOfAddress()
{
    QUrl typed(url());
    if (!typed.isValid() || typed.userInfo().isEmpty())
        return;
    // The address is saved with the account and written to the log: the login goes to the sign-in page only.
    const QString user = typed.userName();
    const QString password = typed.password();
    typed.setUserInfo(QString());
    _ui->leUrl->setFullText(typed.toString());
    if (_kzWizard) {
        _kzWizard->addressUser = user;
        _kzWizard->addressPassword = password;
    }
}

bool KestrumSetupPage::validatePage()
{
    if (!_authTypeKnown) {
        takeLoginOutOfAddress();
        const QString u = url();
        const QUrl qurl(u);
        if (qurl.isValid() && !qurl.host(QUrl::FullyDecoded).isEmpty()) {
            setErrorString(QString(), false);
            _checking = true;
            startSpinner();
            emit completeChanged();
            emit determineAuthType(u);
            return false;
        }
        setErrorString(tr("Invalid URL"), false);
        return false;
    }

    stopSpinner();
    _checking = false;
    emit completeChanged();
    return true;
}

void KestrumSetupPage::setAuthType(DetermineAuthTypeJob::AuthType type)
{
    _authTypeKnown = true;
    _authType = type;
    stopSpinner();
}

void KestrumSetupPage::setErrorString(const QString &err, bool retryHTTPonly)
{
    if (err.isEmpty()) {
        _ui->errorLabel->setVisible(false);
    } else {
        if (retryHTTPonly) {
            QUrl url(_ui->leUrl->fullText());
            if (url.scheme() == QLatin1String("https")) {
                KestrumConnectionMethodDialog dialog;
                dialog.setUrl(url);
                switch (dialog.exec()) {
                case KestrumConnectionMethodDialog::NoTLS:
                    url.setScheme(QStringLiteral("http"));
                    _ui->leUrl->setFullText(url.toString());
                    // Probe the plain address at once.
                    if (wizard())
                        wizard()->next();
                    break;
                case KestrumConnectionMethodDialog::ClientSideTLS:
                    _addCertDial->show();
                    connect(_addCertDial, &QDialog::accepted, this, &KestrumSetupPage::slotCertificateAccepted,
                        Qt::UniqueConnection);
                    break;
                case KestrumConnectionMethodDialog::Closed:
                case KestrumConnectionMethodDialog::Back:
                default:
                    break;
                }
            }
        }
        _ui->errorLabel->setVisible(true);
        _ui->errorLabel->setText(err);
    }
    _checking = false;
    emit completeChanged();
    stopSpinner();
    if (wizard())
        wizard()->resize(wizard()->sizeHint());
}

void KestrumSetupPage::startSpinner()
{
    _ui->resultLayout->setEnabled(true);
    _ui->urlLabel->setVisible(false);
    _progressIndi->setVisible(true);
    _progressIndi->startAnimation();
}

void KestrumSetupPage::stopSpinner()
{
    _ui->resultLayout->setEnabled(false);
    _ui->urlLabel->setVisible(true);
    _progressIndi->setVisible(false);
    _progressIndi->stopAnimation();
}

bool KestrumSetupPage::importClientCertificate(const QString &path, const QByteArray &password)
{
    QFile certFile(path);
    if (!certFile.open(QFile::ReadOnly) || !_kzWizard)
        return false;
    QSslKey key;
    QSslCertificate certificate;
    QList<QSslCertificate> caCertificates;
    if (!QSslCertificate::importPkcs12(&certFile, &key, &certificate, &caCertificates, password))
        return false;
    _kzWizard->clientKey = key;
    _kzWizard->clientCertificate = certificate;
    _kzWizard->clientCaCertificates = caCertificates;

    AccountPtr account = _kzWizard->account();
    if (account) {
        account->setSslConfiguration(QSslConfiguration());
        QSslConfiguration sslConfiguration = account->getOrCreateSslConfig();
        sslConfiguration.setLocalCertificate(certificate);
        sslConfiguration.setPrivateKey(key);
        QList<QSslCertificate> caCerts = QSslConfiguration::systemCaCertificates();
        caCerts.append(caCertificates);
        sslConfiguration.setCaCertificates(caCerts);
        account->setSslConfiguration(sslConfiguration);
        account->networkAccessManager()->clearAccessCache();
    }
    return true;
}

void KestrumSetupPage::slotCertificateAccepted()
{
    if (importClientCertificate(_addCertDial->getCertificatePath(), _addCertDial->getCertificatePasswd().toLocal8Bit())) {
        _addCertDial->reinit();
        validatePage();
        return;
    }
    _addCertDial->showErrorMessage(tr("Could not load certificate. Maybe wrong password?"));
    _addCertDial->show();
}

QString subjectInfoHelper(const QSslCertificate &cert, const QByteArray &qa)
{
    return cert.subjectInfo(qa).join(QLatin1Char('/'));
}

} // namespace KZM
