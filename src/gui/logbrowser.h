#pragma once

#include <QDialog>
#include <QPlainTextEdit>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

class TestLogBrowser;

namespace KZM {

/** The read-only, fixed-pitch view of the log window. */
class LogWidget : public QPlainTextEdit
{
    Q_OBJECT
public:
    explicit LogWidget(QWidget *parent = nullptr);
};

/**
 * The log window: the program's log lines as they come while it is shown (at most the configured number of
 * lines), with search, save, clear, a switch for debug messages and one for logging into a temporary folder.
 * Closing only hides it. Main thread only.
 */
class LogBrowser : public QDialog
{
    Q_OBJECT
public:
    explicit LogBrowser(QWidget *parent = nullptr);
    ~LogBrowser() override;

protected:
    void showEvent(QShowEvent *) override;
    void closeEvent(QCloseEvent *) override;

protected slots:
    void slotNewLog(const QString &msg);
    void slotFind();
    void slotDebugCheckStateChanged(int checkState);
    void search(const QString &term);
    void slotSave();
    void slotClearLog();
    void togglePermanentLogging(bool enabled);

private:
    Q_DISABLE_COPY(LogBrowser)

    LogWidget *_logWidget;
    QLineEdit *_findTermEdit;
    QCheckBox *_logDebugCheckBox;
    QCheckBox *_permanentLogging;
    QPushButton *_saveBtn;
    QPushButton *_clearBtn;
    QLabel *_statusLabel;

    friend class ::TestLogBrowser;
};

} // namespace KZM
