/*
 * Shows a notice built from the generated form, with shared ransom-window helpers applied to it,
 * until OK closes it.
 */
#include "alertpermissionwidget.h"

#include "ransomwindow.h"
#include "ui_alertpermissionwidget.h"

namespace KZM {

AlertPermissionWidget::AlertPermissionWidget(QWidget *parent)
    : QWidget(parent)
    , _ui(std::make_unique<Ui::AlertPermissionWidget>())
{
    _ui->setupUi(this);
    prepareRansomWindow(this);
    connect(_ui->_pushOK, &QPushButton::clicked, this, &AlertPermissionWidget::slotClickOK);
}

AlertPermissionWidget::~AlertPermissionWidget() = default;

void AlertPermissionWidget::retranslateUi()
{
    _ui->retranslateUi(this);
    setRansomWindowTitle(this);
}

void AlertPermissionWidget::slotClickOK()
{
    // Qt only hides the widget here unless WA_DeleteOnClose is set.
    close();
}

} // namespace KZM
