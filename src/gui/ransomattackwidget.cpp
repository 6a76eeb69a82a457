/*
 * Shows the warning form and passes the user's answer on when OK is pressed. The visible check box
 * caption is a separate clickable label that copies its text, place and flags from the form's own
 * label, which is closed but stays the source of translations. Consent is read from the box at the
 * moment of OK and kept until the next OK.
 */
#include "ransomattackwidget.h"

#include "honeyfilehelper.h"
#include "qclickablelabel.h"
#include "ransomwindow.h"
#include "ui_ransomattackwidget.h"

#include <QCloseEvent>
#include <QShowEvent>

namespace KZM {

RansomAttackWidget::RansomAttackWidget(QWidget *parent)
    : QWidget(parent)
    , _ui(std::make_unique<Ui::RansomAttackWidget>())
{
    _ui->setupUi(this);
    _continueSync = false;
    // After setupUi(), because the window is fixed to the size the form has at this point.
    prepareRansomWindow(this);
    connect(_ui->_pushOK, &QPushButton::clicked, this, &RansomAttackWidget::slotClickOK);

    // A check box's own text cannot wrap: a label beside it takes the text and toggles the box.
    _clickableCheck = new QClickableLabel(_ui->_lblCheck->text(), this);
    _clickableCheck->setWindowFlags(_ui->_lblCheck->windowFlags());
    _clickableCheck->setGeometry(_ui->_lblCheck->geometry());
    _clickableCheck->setWordWrap(true);
    _clickableCheck->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    _ui->_lblCheck->close();
    connect(_clickableCheck, &QClickableLabel::clicked, this, &RansomAttackWidget::slotClickMessage);

    _ui->_chkSync->setChecked(_continueSync);
}

RansomAttackWidget::~RansomAttackWidget() = default;

void RansomAttackWidget::retranslateUi()
{
    _ui->retranslateUi(this);
    _clickableCheck->setText(_ui->_lblCheck->text());
    setRansomWindowTitle(this);
}

void RansomAttackWidget::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Each showing starts unticked, so a tick left from an earlier warning does not count as
    // consent.
    _ui->_chkSync->setChecked(false);
    HoneyFileHelper::instance()->replaceHoneyFiles();
}

void RansomAttackWidget::closeEvent(QCloseEvent *event)
{
    QWidget::closeEvent(event);
    HoneyFileHelper::instance()->replaceHoneyFiles();
}

void RansomAttackWidget::slotClickMessage()
{
    _ui->_chkSync->toggle();
}

void RansomAttackWidget::slotClickOK()
{
    _continueSync = _ui->_chkSync->isChecked();
    // Closing runs closeEvent() first, so the honey files are handled before receivers hear the
    // answer.
    close();
    emit ransomAttackConfrim(_continueSync);
}

} // namespace KZM
