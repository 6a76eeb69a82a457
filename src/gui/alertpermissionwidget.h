#pragma once

#include <QWidget>

#include <memory>

namespace KZM {

namespace Ui {
    class AlertPermissionWidget;
}

/** Says that the honey files could not be placed into a sync folder. */
class AlertPermissionWidget : public QWidget
{
    Q_OBJECT
public:
    explicit AlertPermissionWidget(QWidget *parent = nullptr);
    ~AlertPermissionWidget() override;

    void retranslateUi();

private slots:
    void slotClickOK();

private:
    Q_DISABLE_COPY(AlertPermissionWidget)
    std::unique_ptr<Ui::AlertPermissionWidget> _ui;
};

} // namespace KZM
