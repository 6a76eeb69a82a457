/*
 * Fills a form made by setupUi() with the theme's icon, name and version; setupUi() must run first
 * because it creates the labels that retranslateUi() then writes to.
 */
#include "aboutdialog.h"
#include "ui_aboutdialog.h"

#include "theme.h"

namespace KZM {

AboutDialog::AboutDialog(QWidget *parent)
    : QWidget(parent)
    , _ui(std::make_unique<Ui::AboutDialog>())
{
    _ui->setupUi(this);
    setWindowFlags(Qt::WindowCloseButtonHint);
    _ui->labelLogo->setPixmap(Theme::instance()->applicationIcon().pixmap(64, 64));
    retranslateUi();
}

// Defined here, where Ui::AboutDialog is a complete type, because the unique_ptr has to delete it.
AboutDialog::~AboutDialog() = default;

void AboutDialog::retranslateUi()
{
    const QString appName = Theme::instance()->appName();
    setWindowTitle(tr("About %1").arg(appName));
    _ui->labelProductName->setText(tr("%1 desktop synchronisation client").arg(appName));
    _ui->labelVersion->setText(tr("Version %1").arg(Theme::instance()->version()));
    _ui->labelNotice->setText(tr("Notice"));
}

void AboutDialog::setWidgetStyle()
{
}

} // namespace KZM
