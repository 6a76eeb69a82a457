/*
 * Builds the dialog's widgets from its generated form.
 */
#include "synclogdialog.h"
#include "ui_synclogdialog.h"

namespace KZM {

SyncLogDialog::SyncLogDialog(QWidget *parent)
    : QDialog(parent)
    , _ui(std::make_unique<Ui::SyncLogDialog>())
{
    _ui->setupUi(this);
}

// Defined here because unique_ptr needs the complete Ui type to delete it.
SyncLogDialog::~SyncLogDialog() = default;

} // namespace KZM
