/*
 * Shows log lines in a window and lets the user search, save and clear them. The constructor
 * builds the controls, marks the log window as active in the shared logger and connects the
 * logger's line signal to the slot that appends to the view. The view is the only store here:
 * search, save and clear work on its text, so lines that came while it was hidden are reached by
 * none of them. The two check boxes act on the shared logger, and the one for permanent logging
 * also on the configuration file.
 */
#include "logbrowser.h"

#include "configfile.h"
#include "logger.h"

#include <QAction>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTextStream>
#include <QVBoxLayout>

namespace KZM {

LogWidget::LogWidget(QWidget *parent)
    : QPlainTextEdit(parent)
{
    setReadOnly(true);
    QFont font;
    font.setFamily(QStringLiteral("Courier New"));
    font.setFixedPitch(true);
    document()->setDefaultFont(font);
}

LogBrowser::LogBrowser(QWidget *parent)
    : QDialog(parent)
    , _logWidget(new LogWidget(parent))
    , _findTermEdit(new QLineEdit)
    , _logDebugCheckBox(new QCheckBox(tr("&Capture debug messages") + QLatin1Char(' ')))
    , _permanentLogging(new QCheckBox(tr("Permanently save logs")))
    , _saveBtn(new QPushButton(tr("S&ave")))
    , _clearBtn(new QPushButton(tr("Clear")))
    , _statusLabel(new QLabel)
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setObjectName(QStringLiteral("LogBrowser"));
    setWindowTitle(tr("Log Output"));
    setMinimumWidth(600);

    auto mainLayout = new QVBoxLayout;
    mainLayout->addWidget(_logWidget);

    auto toolLayout = new QHBoxLayout;
    mainLayout->addLayout(toolLayout);

    auto searchLabel = new QLabel(tr("&Search:") + QLatin1Char(' '));
    searchLabel->setBuddy(_findTermEdit);
    toolLayout->addWidget(searchLabel);
    toolLayout->addWidget(_findTermEdit);
    auto findBtn = new QPushButton(tr("&Find"));
    connect(findBtn, &QPushButton::clicked, this, &LogBrowser::slotFind);
    toolLayout->addWidget(findBtn);
    toolLayout->addStretch(1);
    toolLayout->addWidget(_statusLabel);
    toolLayout->addStretch(5);
    connect(_logDebugCheckBox, &QCheckBox::stateChanged, this, &LogBrowser::slotDebugCheckStateChanged);
    toolLayout->addWidget(_logDebugCheckBox);

    auto btnbox = new QDialogButtonBox;
    QPushButton *closeBtn = btnbox->addButton(QDialogButtonBox::Close);
    connect(closeBtn, &QAbstractButton::clicked, this, &QWidget::close);

    mainLayout->addWidget(btnbox);

    _permanentLogging->setToolTip(
        tr("When this option is enabled and no other logging is configured, logs will be written to a temporary "
           "folder and expire after a few hours. This setting persists across client restarts.\n\nLogs will be "
           "written to %1")
            .arg(Logger::instance()->temporaryFolderLogDirPath()));
    // Set before the toggled connection is made, so showing the stored choice does not run
    // togglePermanentLogging, which would write the setting again and could start the temporary
    // log folder.
    _permanentLogging->setChecked(ConfigFile().automaticLogDir());
    btnbox->addButton(_permanentLogging, QDialogButtonBox::ActionRole);
    connect(_permanentLogging, &QCheckBox::toggled, this, &LogBrowser::togglePermanentLogging);

    _clearBtn->setToolTip(tr("Clear the log display."));
    btnbox->addButton(_clearBtn, QDialogButtonBox::ActionRole);
    connect(_clearBtn, &QPushButton::clicked, this, &LogBrowser::slotClearLog);

    _saveBtn->setToolTip(tr("Save the log file to a file on disk for debugging."));
    btnbox->addButton(_saveBtn, QDialogButtonBox::ActionRole);
    connect(_saveBtn, &QPushButton::clicked, this, &LogBrowser::slotSave);

    setLayout(mainLayout);
    setModal(false);

    Logger::instance()->setLogWindowActivated(true);
    // Lines logged on other threads arrive queued.
    connect(Logger::instance(), &Logger::logWindowLog, this, &LogBrowser::slotNewLog);

    auto showLogWindow = new QAction(this);
    showLogWindow->setShortcut(QKeySequence(QStringLiteral("F12")));
    connect(showLogWindow, &QAction::triggered, this, &QWidget::close);
    addAction(showLogWindow);

    ConfigFile cfg;
    cfg.restoreGeometry(this);
    // At the limit, each new line pushes out the oldest one; Qt takes zero or less as no limit.
    _logWidget->setMaximumBlockCount(cfg.maxLogLines());
}

LogBrowser::~LogBrowser() = default;

void LogBrowser::showEvent(QShowEvent *)
{
    // Reads the logger again at each showing, since the debug switch may have changed elsewhere;
    // if the box changes, slotDebugCheckStateChanged writes the same value back.
    _logDebugCheckBox->setChecked(Logger::instance()->logDebug());
}

void LogBrowser::closeEvent(QCloseEvent *)
{
    ConfigFile().saveGeometry(this);
}

void LogBrowser::slotNewLog(const QString &msg)
{
    if (_logWidget->isVisible())
        _logWidget->appendPlainText(msg);
}

void LogBrowser::slotFind()
{
    const QString searchText = _findTermEdit->text();
    // An empty term leaves the highlights and status of the previous search in place.
    if (searchText.isEmpty())
        return;
    search(searchText);
}

void LogBrowser::slotDebugCheckStateChanged(int checkState)
{
    Logger::instance()->setLogDebug(checkState == Qt::Checked);
}

void LogBrowser::search(const QString &term)
{
    QList<QTextEdit::ExtraSelection> extraSelections;

    // find searches forward from the cursor without wrapping round, so it has to start at the top
    // or earlier hits would be missed.
    _logWidget->moveCursor(QTextCursor::Start);
    const QColor color = QColor(Qt::gray).lighter(130);
    _statusLabel->clear();

    // Each hit becomes the cursor's selection and the next find goes on behind it, so the loop
    // ends after the last hit. With the lines "error a" and "error b", the term "error" gives two
    // selections and the third find returns false.
    while (_logWidget->find(term)) {
        QTextEdit::ExtraSelection extra;
        extra.format.setBackground(color);
        extra.cursor = _logWidget->textCursor();
        extraSelections.append(extra);
    }

    _statusLabel->setText(QStringLiteral("Search term %1 with %2 search results.").arg(term).arg(extraSelections.count()));
    // Replaces the highlights of the previous search; without hits, the empty list removes them.
    _logWidget->setExtraSelections(extraSelections);
}

void LogBrowser::slotSave()
{
    _saveBtn->setEnabled(false);

    // The text is read only after the dialog returns, so lines logged while the user picks a name
    // are saved too. Cancelling gives an empty name and writes nothing.
    const QString saveFile = QFileDialog::getSaveFileName(this, tr("Save log file"), QDir::homePath());
    if (!saveFile.isEmpty()) {
        QFile file(saveFile);
        bool written = false;
        if (file.open(QIODevice::WriteOnly)) {
            QTextStream ts(&file);
            ts << _logWidget->toPlainText();
            ts.flush();
            // A full disk shows up only here; the user must not take a cut file for the whole log.
            written = ts.status() == QTextStream::Ok && file.flush() && file.error() == QFileDevice::NoError;
            file.close();
        }
        if (!written) {
            QMessageBox::critical(this, tr("Error"), tr("Could not write to log file %1").arg(saveFile));
        }
    }
    _saveBtn->setEnabled(true);
}

void LogBrowser::slotClearLog()
{
    _logWidget->clear();
}

void LogBrowser::togglePermanentLogging(bool enabled)
{
    ConfigFile().setAutomaticLogDir(enabled);

    Logger *logger = Logger::instance();
    if (enabled) {
        // A file log that is already set up is left alone; the choice is then stored but starts
        // nothing now.
        if (!logger->isLoggingToFile())
            logger->setupTemporaryFolderLogDir();
    } else {
        logger->disableTemporaryFolderLogDir();
    }
}

} // namespace KZM
