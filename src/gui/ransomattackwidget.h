#pragma once

#include <QWidget>

#include <memory>

namespace KZM {

class QClickableLabel;

namespace Ui {
    class RansomAttackWidget;
}

/**
 * Warns that the computer may be under attack and asks the user to confirm before syncing again. Every
 * showing and closing puts missing honey files back.
 */
class RansomAttackWidget : public QWidget
{
    Q_OBJECT
public:
    explicit RansomAttackWidget(QWidget *parent = nullptr);
    ~RansomAttackWidget() override;

    void retranslateUi();
    /** Whether the confirmation was ticked when OK was last pressed. */
    bool continueSync() const { return _continueSync; }

signals:
    /** @p bSync: the user ticked the confirmation and allows syncing again. */
    void ransomAttackConfrim(bool bSync);

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private slots:
    void slotClickMessage();
    void slotClickOK();

private:
    Q_DISABLE_COPY(RansomAttackWidget)
    std::unique_ptr<Ui::RansomAttackWidget> _ui;
    QClickableLabel *_clickableCheck = nullptr;
    bool _continueSync = false;
};

} // namespace KZM
