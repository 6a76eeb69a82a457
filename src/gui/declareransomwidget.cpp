/*
 * Shows a short note with a checkbox and an OK button; a click on OK stores the checkbox state in
 * the configuration, closes the note and then emits ransomDeclareWidgetClose().
 */
#include "declareransomwidget.h"

#include "configfile.h"
#include "ransomwindow.h"
#include "ui_declareransomwidget.h"

namespace KZM {

DeclareRansomWidget::DeclareRansomWidget(QWidget *parent)
    : QWidget(parent)
    , _ui(std::make_unique<Ui::DeclareRansomWidget>())
{
    _ui->setupUi(this);
    prepareRansomWindow(this);
    setWindowTitle(tr("Note"));
    _ui->_lblDeclare->setText(tr("Ransom declare"));
    _ui->_chkShowAgain->setText(tr("Show again"));
    _ui->_pushOK->setText(tr("OK"));
    connect(_ui->_pushOK, &QPushButton::clicked, this, &DeclareRansomWidget::slotClickOK);
}

DeclareRansomWidget::~DeclareRansomWidget() = default;

void DeclareRansomWidget::retranslateUi()
{
    _ui->retranslateUi(this);
    setRansomWindowTitle(this);
}

void DeclareRansomWidget::slotClickOK()
{
    ConfigFile().setDisableShowDeclareRansomDetection(_ui->_chkShowAgain->isChecked());
    close();
    // Emitted from this slot alone: a note closed by its window button stores nothing and sends no
    // signal.
    emit ransomDeclareWidgetClose();
}

} // namespace KZM
