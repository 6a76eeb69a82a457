#include "kestrumwizardresultpage.h"

#include "theme.h"
#include "wizardcommon.h"

#include <QDesktopServices>
#include <QLabel>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QWizard>

namespace KZM {

class Ui_KestrumWizardResultPage
{
public:
    QVBoxLayout *verticalLayout_3;
    QLabel *topLabel;
    QToolButton *pbOpenServer;
    QToolButton *pbOpenLocal;
    QLabel *localFolderLabel;

    void setupUi(QWidget *page)
    {
        page->setObjectName(QStringLiteral("KestrumWizardResultPage"));
        page->resize(473, 366);
        verticalLayout_3 = new QVBoxLayout(page);
        verticalLayout_3->setObjectName(QStringLiteral("verticalLayout_3"));
        topLabel = new QLabel(page);
        topLabel->setObjectName(QStringLiteral("topLabel"));
        topLabel->setWordWrap(true);
        verticalLayout_3->addWidget(topLabel);

        auto *horizontalLayout_2 = new QHBoxLayout;
        horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
        horizontalLayout_2->addStretch(1);
        auto *verticalLayout_2 = new QVBoxLayout;
        verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
        pbOpenServer = button(page, "pbOpenServer");
        pbOpenLocal = button(page, "pbOpenLocal");
        verticalLayout_2->addWidget(pbOpenServer);
        verticalLayout_2->addWidget(pbOpenLocal);
        horizontalLayout_2->addLayout(verticalLayout_2);
        horizontalLayout_2->addStretch(1);
        verticalLayout_3->addStretch(1);
        verticalLayout_3->addLayout(horizontalLayout_2);

        localFolderLabel = new QLabel(page);
        localFolderLabel->setObjectName(QStringLiteral("localFolderLabel"));
        localFolderLabel->setWordWrap(true);
        verticalLayout_3->addWidget(localFolderLabel);
        verticalLayout_3->addStretch(1);
        retranslateUi(page);
    }

    void retranslateUi(QWidget *page)
    {
        page->setWindowTitle(KestrumWizardResultPage::tr("Form"));
        topLabel->setText(KestrumWizardResultPage::tr("TextLabel"));
        localFolderLabel->setText(KestrumWizardResultPage::tr("Your entire account is synced to the local folder "));
    }

private:
    static QToolButton *button(QWidget *parent, const char *name)
    {
        auto *b = new QToolButton(parent);
        b->setObjectName(QString::fromLatin1(name));
        b->setMinimumSize(200, 80);
        b->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
        b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        return b;
    }
};

KestrumWizardResultPage::KestrumWizardResultPage()
    : QWizardPage()
    , _ui(new Ui_KestrumWizardResultPage)
{
    _ui->setupUi(this);

    setTitle(WizardCommon::subTitleTemplate().arg(tr("Everything set up!")));
    // A blank subtitle keeps the header's height.
    setSubTitle(QStringLiteral(" "));

    _ui->pbOpenLocal->setText(tr("Open Local Folder"));
    _ui->pbOpenLocal->setIcon(QIcon(QStringLiteral(":/client/resources/folder-sync.png")));
    _ui->pbOpenLocal->setIconSize(QSize(48, 48));
    _ui->pbOpenLocal->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    connect(_ui->pbOpenLocal, &QAbstractButton::clicked, this, &KestrumWizardResultPage::slotOpenLocal);

    Theme *theme = Theme::instance();
    _ui->pbOpenServer->setText(tr("Open %1 in Browser").arg(theme->appNameGUI()));
    _ui->pbOpenServer->setIcon(QIcon(theme->applicationIcon().pixmap(48)));
    _ui->pbOpenServer->setIconSize(QSize(48, 48));
    _ui->pbOpenServer->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    connect(_ui->pbOpenServer, &QAbstractButton::clicked, this, &KestrumWizardResultPage::slotOpenServer);

    setupCustomization();
}

KestrumWizardResultPage::~KestrumWizardResultPage()
{
    delete _ui;
}

void KestrumWizardResultPage::setComplete(bool complete)
{
    _complete = complete;
    emit completeChanged();
}

void KestrumWizardResultPage::setupCustomization()
{
    _ui->topLabel->setText(QString());
    _ui->topLabel->hide();
    WizardCommon::setupCustomMedia(Theme::instance()->customMedia(Theme::kZSetupResultTop), _ui->topLabel);
}

bool KestrumWizardResultPage::isComplete() const
{
    return _complete;
}

void KestrumWizardResultPage::initializePage()
{
    _ui->localFolderLabel->setText(QString());
}

void KestrumWizardResultPage::setRemoteFolder(const QString &remoteFolder)
{
    _remoteFolder = remoteFolder;
}

void KestrumWizardResultPage::slotOpenLocal()
{
    const QString localFolder = wizard() ? wizard()->property("localFolder").toString() : QString();
    QDesktopServices::openUrl(QUrl::fromLocalFile(localFolder));
}

void KestrumWizardResultPage::slotOpenServer()
{
    if (!wizard())
        return;
    const QString postfix = Theme::instance()->wizardUrlPostfix();
    const QUrl url(field(QStringLiteral("KZUrl")).toString() + postfix);
    QDesktopServices::openUrl(url);
}

} // namespace KZM
