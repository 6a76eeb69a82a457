#pragma once

#include <QDialog>

#include <memory>

namespace KZM {

namespace Ui {
    class SyncLogDialog;
}

/** An empty "Synchronisation Log" dialog with a Close button, for a caller to fill. Nothing opens it yet. */
class SyncLogDialog : public QDialog
{
    Q_OBJECT
public:
    explicit SyncLogDialog(QWidget *parent = nullptr);
    ~SyncLogDialog() override;

private:
    Q_DISABLE_COPY(SyncLogDialog)

    std::unique_ptr<Ui::SyncLogDialog> _ui;
};

} // namespace KZM
