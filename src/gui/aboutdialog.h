#pragma once

#include <QWidget>

#include <memory>

namespace KZM {

namespace Ui {
    class AboutDialog;
}

/** A small window naming the product and its version. Nothing in the program opens it yet. */
class AboutDialog : public QWidget
{
    Q_OBJECT
public:
    explicit AboutDialog(QWidget *parent = nullptr);
    ~AboutDialog() override;

    void retranslateUi();
    void setWidgetStyle();

private:
    Q_DISABLE_COPY(AboutDialog)

    std::unique_ptr<Ui::AboutDialog> _ui;
};

} // namespace KZM
