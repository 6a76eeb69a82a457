#pragma once

#include <QWidget>

#include <memory>

namespace KZM {

namespace Ui {
    class DeclareRansomWidget;
}

/** Tells the user what the ransomware protection does; remembers whether to show it again. */
class DeclareRansomWidget : public QWidget
{
    Q_OBJECT
public:
    explicit DeclareRansomWidget(QWidget *parent = nullptr);
    ~DeclareRansomWidget() override;

    void retranslateUi();

signals:
    void ransomDeclareWidgetClose();

private slots:
    void slotClickOK();

private:
    Q_DISABLE_COPY(DeclareRansomWidget)
    std::unique_ptr<Ui::DeclareRansomWidget> _ui;
};

} // namespace KZM
