/*
 * Shows the settings window as a tool bar of page buttons above a stack of pages: General, Network
 * and, for each account, a settings page and an activity page. _actionGroupWidgets ties a button's
 * action to its page; triggering an action in the exclusive group runs slotSwitchPage(), which
 * looks the page up there, so code changes pages by triggering the action to keep the highlighted
 * button in step. accountAdded() and accountRemoved() keep tool bar, group, stack and lookup maps
 * consistent as accounts come and go. customizeStyle() recolours the bar and its icons from the
 * palette whenever style, palette or theme changes.
 */
#include "settingsdialog.h"
#include "ui_settingsdialog.h"

#include "account.h"
#include "accountmanager.h"
#include "accountsettings.h"
#include "accountstate.h"
#include "activitywidget.h"
#include "avatarjob.h"
#include "configfile.h"
#include "abstractcredentials.h"
#include "generalsettings.h"
#include "networksettings.h"
#include "systray.h"
#include "theme.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPixmap>
#include <QStackedWidget>
#include <QStyleOptionFocusRect>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

namespace KZM {

namespace {

    // Dynamic property holding an icon's resource path; customizeStyle() reads it to draw the icon
    // again in new colours.
    const char iconPathC[] = "iconPath";
    // Dynamic property on an activity button holding its AccountState, which showActivityPage()
    // reads from the sender.
    const char accountC[] = "account";

    // A page button. The tool bar's style sheet draws its buttons flat, without the frame that would mark the
    // one with the keyboard focus: it is drawn here as the style draws it on other buttons.
    class PageButton : public QToolButton
    {
    public:
        using QToolButton::QToolButton;

    protected:
        void paintEvent(QPaintEvent *event) override
        {
            // The button has to be painted first, otherwise its background would cover the focus
            // frame.
            QToolButton::paintEvent(event);
            if (!hasFocus())
                return;
            QStyleOptionFocusRect option;
            option.initFrom(this);
            // Tells the style what lies behind the frame. The two colours are the ones
            // customizeStyle() gives checked and unchecked buttons, so they have to change
            // together.
            option.backgroundColor = palette().color(isChecked() ? QPalette::Highlight : QPalette::Base);
            const int margin = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
            // Moved inwards by the frame width on each side: with a margin of 1, an 80 by 60
            // button gets a frame of 78 by 58.
            option.rect = rect().adjusted(margin, margin, -margin, -margin);
            QPainter painter(this);
            style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
        }
    };

} // namespace

// Returns two lines, the user above the host. The login name stands in when the account has no
// display name; if both are empty, the text starts with the line break.
QString SettingsDialogCommon::shortDisplayNameForSettings(Account *account, int width)
{
    QString user = account->davDisplayName();
    if (user.isEmpty() && account->credentials())
        user = account->credentials()->user();
    const QUrl url = account->url();
    QString host = url.host(QUrl::FullyDecoded);
    const int port = url.port();
    // port() is -1 when the URL names none. 80 and 443 are left out whatever the scheme, so 8443
    // is shown and 443 is not.
    if (port > 0 && port != 80 && port != 443)
        host += QLatin1Char(':') + QString::number(port);
    // A width of 0 or less means no shortening. The port is already part of the host here and
    // counts towards the width; cutting in the middle keeps both the start of the host and the
    // port readable.
    if (width > 0) {
        const QFontMetrics metrics(QApplication::font());
        host = metrics.elidedText(host, Qt::ElideMiddle, width);
        user = metrics.elidedText(user, Qt::ElideRight, width);
    }
    return user + QLatin1Char('\n') + host;
}

ToolButtonAction::ToolButtonAction(const QIcon &icon, const QString &text, QObject *parent)
    : QWidgetAction(parent)
{
    setText(text);
    setIcon(icon);
}

// Called by QWidgetAction for each container the action is put into, so one action can have a
// button in the bar and a plain entry in a menu.
QWidget *ToolButtonAction::createWidget(QWidget *parent)
{
    auto *toolbar = qobject_cast<QToolBar *>(parent);
    if (!toolbar) {
        // In the tool bar's overflow menu the action shows as an ordinary entry.
        return nullptr;
    }
    auto *button = new PageButton(toolbar);
    // Ties the button to the action: a click triggers it, and text, icon and checked state follow
    // it.
    button->setDefaultAction(this);
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    // In the tab order, also where Tab reaches only text fields and lists: a keyboard user has no other way to
    // "Add account".
    button->setFocusPolicy(Qt::StrongFocus);
    return button;
}

SettingsDialog::SettingsDialog(QObject *gui, QWidget *parent)
    : QDialog(parent)
    , _ui(new Ui::SettingsDialog)
    , _toolBar(new QToolBar)
    , _gui(gui)
{
    _ui->setupUi(this);
    _toolBar->setIconSize(QSize(32, 32));
    _toolBar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    // Placing the bar as the layout's menu bar keeps it at the top edge, outside the margins of
    // the dialog's contents.
    layout()->setMenuBar(_toolBar);

    auto *closeWindowAction = new QAction(this);
    closeWindowAction->setShortcut(QKeySequence(QStringLiteral("Ctrl+W")));
    connect(closeWindowAction, &QAction::triggered, this, &SettingsDialog::accept);
    addAction(closeWindowAction);

    setObjectName(QStringLiteral("Settings"));
    setWindowTitle(Theme::instance()->appNameGUI());
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    connect(AccountManager::instance(), &AccountManager::accountAdded, this, &SettingsDialog::accountAdded);
    connect(AccountManager::instance(), &AccountManager::accountRemoved, this, &SettingsDialog::accountRemoved);

    _actionGroup = new QActionGroup(this);
    _actionGroup->setExclusive(true);
    // One connection serves all pages, including those of accounts added later, since the group
    // reports each action that joins it.
    connect(_actionGroup, &QActionGroup::triggered, this, &SettingsDialog::slotSwitchPage);

    // Without an account the tray menu may be the only other way to the setup wizard, and there may be no tray.
    _addAccountAction = createColorAwareAction(QStringLiteral(":/client/resources/account.png"), tr("Add account"));
    // createActionWithIcon() makes actions checkable for page buttons. This one opens no page and
    // stays out of the group, so it must not remain pressed.
    _addAccountAction->setCheckable(false);
    // _gui is a plain QObject here, so its slots are connected by name. The compiler does not
    // check these strings: a renamed slot shows up only as a warning at run time.
    if (_gui)
        connect(_addAccountAction, SIGNAL(triggered()), _gui, SLOT(slotNewAccountWizard()));
    _toolBar->addAction(_addAccountAction);

    // Account buttons go in front of this action, so the accounts stay ahead of the fixed buttons.
    _actionBefore = new QAction(this);
    _toolBar->addAction(_actionBefore);

    // Takes up the spare width, which pushes General and Network to the far end of the bar.
    auto *spacer = new QWidget;
    spacer->setMinimumWidth(10);
    spacer->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Minimum);
    _toolBar->addWidget(spacer);

    QAction *generalAction = createColorAwareAction(QStringLiteral(":/client/resources/settings.png"), tr("General"));
    _actionGroup->addAction(generalAction);
    _toolBar->addAction(generalAction);
    auto *generalSettings = new GeneralSettings;
    _ui->stack->addWidget(generalSettings);
    connect(this, &SettingsDialog::styleChanged, generalSettings, &GeneralSettings::slotStyleChanged);

    QAction *networkAction = createColorAwareAction(QStringLiteral(":/client/resources/network.png"), tr("Network"));
    _actionGroup->addAction(networkAction);
    _toolBar->addAction(networkAction);
    auto *networkSettings = new NetworkSettings;
    _ui->stack->addWidget(networkSettings);

    // The map has to know a page before its button is triggered, because slotSwitchPage() silently
    // ignores an action it cannot find.
    _actionGroupWidgets.insert(generalAction, generalSettings);
    _actionGroupWidgets.insert(networkAction, networkSettings);

    // Accounts that exist already are added by the same path as later ones. This needs the anchor
    // action, the group and the "Add account" action, so it cannot move further up.
    for (const AccountStatePtr &accountState : AccountManager::instance()->accounts())
        accountAdded(accountState.data());
    _addAccountAction->setVisible(AccountManager::instance()->accounts().isEmpty());

    // Each accountAdded() call above triggers its own button and would leave the last account
    // showing. This runs once the event loop does and returns to the first page.
    QTimer::singleShot(1, this, &SettingsDialog::showFirstPage);

    // Page by page, with the keys of the desktop's tab widgets.
    auto *nextPage = new QAction(this);
    auto *previousPage = new QAction(this);
    nextPage->setShortcuts({ QKeySequence(Qt::CTRL | Qt::Key_Tab), QKeySequence(Qt::CTRL | Qt::Key_PageDown)
#ifdef Q_OS_MACOS
        , QKeySequence(Qt::META | Qt::Key_Tab), QKeySequence(Qt::CTRL | Qt::Key_BraceRight)
#endif
    });
    previousPage->setShortcuts({ QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab), QKeySequence(Qt::CTRL | Qt::Key_PageUp)
#ifdef Q_OS_MACOS
        , QKeySequence(Qt::META | Qt::SHIFT | Qt::Key_Tab), QKeySequence(Qt::CTRL | Qt::Key_BraceLeft)
#endif
    });
    connect(nextPage, &QAction::triggered, this, [this] { showNeighbourPage(1); });
    connect(previousPage, &QAction::triggered, this, [this] { showNeighbourPage(-1); });
    addAction(nextPage);
    addAction(previousPage);

    auto *showLogWindow = new QAction(this);
    showLogWindow->setShortcut(QKeySequence(Qt::Key_F12));
    if (_gui)
        connect(showLogWindow, SIGNAL(triggered()), _gui, SLOT(slotToggleLogBrowser()));
    addAction(showLogWindow);

    // Comes after all buttons exist, since it goes through the actions of the group to colour
    // their icons.
    customizeStyle();
    ConfigFile().restoreGeometry(this);
}

SettingsDialog::~SettingsDialog()
{
    // Frees only the structure of pointers; the widgets it points to are children of the dialog
    // and are deleted with it.
    delete _ui;
}

void SettingsDialog::setSyncBlock(bool block)
{
    _syncBlock = block;
}

void SettingsDialog::changeEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
    case QEvent::ThemeChange:
        // The style sheet is set on the tool bar, not on the dialog, so the style change it causes
        // is not delivered here again. The pages are told afterwards through styleChanged().
        customizeStyle();
        emit styleChanged();
        break;
    default:
        break;
    }
    QDialog::changeEvent(event);
}

void SettingsDialog::keyPressEvent(QKeyEvent *event)
{
    // Without a tray, closing this window ends the program: that takes its close button, not a stray Escape.
    if (event->matches(QKeySequence::Cancel) && !Systray::isAvailable()) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void SettingsDialog::slotSwitchPage(QAction *action)
{
    if (QWidget *page = _actionGroupWidgets.value(action))
        _ui->stack->setCurrentWidget(page);
}

// Goes by the order in the bar, so the settings page of the first account is chosen, or General
// when there is no account. Triggering the action, instead of setting the page, also checks its
// button.
void SettingsDialog::showFirstPage()
{
    // The first page button: separators and the anchor switch no page.
    const QList<QAction *> actions = _toolBar->actions();
    for (QAction *action : actions) {
        if (action->actionGroup() == _actionGroup) {
            action->trigger();
            return;
        }
    }
}

// Moves by step through the visible page buttons in bar order and wraps round at both ends.
void SettingsDialog::showNeighbourPage(int step)
{
    QList<QAction *> pages;
    for (QAction *action : _toolBar->actions()) {
        if (action->actionGroup() == _actionGroup && action->isVisible())
            pages.append(action);
    }
    if (pages.isEmpty())
        return;
    const int at = pages.indexOf(_actionGroup->checkedAction());
    // Adding the size keeps the left operand of % from being negative. With 4 pages, going back
    // from 0 gives (0 - 1 + 4) % 4 = 3, and going on from 3 gives (3 + 1 + 4) % 4 = 0. With no
    // checked button the first page is taken.
    const int next = at < 0 ? 0 : (at + step + pages.size()) % pages.size();
    pages.at(next)->trigger();
}

// Works only as a slot of an activity button: the account comes from the sender's property, and a
// direct call without a sender does nothing.
void SettingsDialog::showActivityPage()
{
    auto *accountState = sender() ? sender()->property(accountC).value<AccountState *>() : nullptr;
    if (!accountState)
        return;
    ActivitySettings *page = _activitySettings.value(accountState);
    if (!page)
        return;
    page->show();
    _ui->stack->setCurrentWidget(page);
}

void SettingsDialog::showIssuesList(AccountState *account)
{
    ActivitySettings *page = _activitySettings.value(account);
    if (!page)
        return;
    // Searches from page to button so that the button can be triggered and highlighted. The
    // separator is outside the group, so triggering it would switch nothing.
    for (auto it = _actionGroupWidgets.cbegin(); it != _actionGroupWidgets.cend(); ++it) {
        // The separator entered for the account maps to the same page but is no button.
        if (it.value() == page && !it.key()->isSeparator()) {
            it.key()->trigger();
            return;
        }
    }
}

// Both ways of closing save the geometry for the next restoreGeometry(). Ctrl+W ends here, while
// Escape and the window's close button reach reject() through QDialog.
void SettingsDialog::accept()
{
    ConfigFile().saveGeometry(this);
    QDialog::accept();
}

void SettingsDialog::reject()
{
    ConfigFile().saveGeometry(this);
    QDialog::reject();
}

// Creates both pages and both buttons of an account and enters them in the maps. Everything goes
// in directly before the anchor, so two accounts give: Account, Activity, separator, Account,
// Activity, then the fixed buttons.
void SettingsDialog::accountAdded(AccountState *s)
{
    _addAccountAction->setVisible(false);
    auto *activityPage = new ActivitySettings(s, this);
    // activityPageAdded() and slotRefreshActivity() at the end find the page through this map, so
    // it must be entered first.
    _activitySettings.insert(s, activityPage);

    const auto &accounts = AccountManager::instance()->accounts();
    QAction *separator = nullptr;
    // The first account in the manager's list gets no separator, as there is no account before it
    // to set apart.
    if (!accounts.isEmpty() && accounts.first().data() != s)
        separator = _toolBar->insertSeparator(_actionBefore);

    const QImage avatar = s->account()->avatar();
    const QString actionText = tr("Account");
    // A button created with an avatar gets no icon path, and a missing path is how
    // customizeStyle() recognises an icon it must not redraw.
    QAction *accountAction = avatar.isNull()
        ? createColorAwareAction(QStringLiteral(":/client/resources/account.png"), actionText)
        : createActionWithIcon(QIcon(QPixmap::fromImage(AvatarJob::makeCircularAvatar(avatar))), actionText);

    _toolBar->insertAction(_actionBefore, accountAction);
    auto *accountSettings = new AccountSettings(s, this);
    // The position in the stack does not matter, because pages are selected by widget and not by
    // index.
    _ui->stack->insertWidget(0, accountSettings);
    _actionGroup->addAction(accountAction);
    _actionGroupWidgets.insert(accountAction, accountSettings);
    // Keyed by Account and not by AccountState, because the avatar and display name signals come
    // from the Account and their slots know only the sender.
    _actionForAccount.insert(s->account().data(), accountAction);
    // The separator leaves together with the account's activity page.
    if (separator)
        _actionGroupWidgets.insert(separator, activityPage);

    accountAction->trigger();

    connect(this, &SettingsDialog::styleChanged, accountSettings, &AccountSettings::slotStyleChanged);
    if (_gui) {
        connect(accountSettings, SIGNAL(folderChanged()), _gui, SLOT(slotFoldersChanged()));
        connect(accountSettings, SIGNAL(openFolderAlias(QString)), _gui, SLOT(slotFolderOpenAction(QString)));
    }
    connect(accountSettings, &AccountSettings::showIssuesList, this, &SettingsDialog::showIssuesList);
    connect(s->account().data(), &Account::accountChangedAvatar, this, &SettingsDialog::slotAccountAvatarChanged);
    connect(s->account().data(), &Account::accountChangedDisplayName, this,
        &SettingsDialog::slotAccountDisplayNameChanged);
    connect(s, &AccountState::isConnectedChanged, this, &SettingsDialog::slotRefreshActivityAccountStateSender);

    activityPageAdded(s);
    // Does nothing while the account is offline; the isConnectedChanged connection above brings
    // the refresh once it is connected.
    slotRefreshActivity(s);
}

// Second half of accountAdded(): puts the account's activity page into the stack and gives it a
// button after the settings button. Without an entry in _activitySettings it returns without
// effect.
void SettingsDialog::activityPageAdded(AccountState *s)
{
    ActivitySettings *page = _activitySettings.value(s);
    if (!page)
        return;
    _ui->stack->addWidget(page);
    if (_gui)
        connect(page, SIGNAL(guiLog(QString, QString)), _gui, SLOT(slotShowOptionalTrayMessage(QString, QString)));
    page->setNotificationRefreshInterval(ConfigFile().notificationRefreshInterval());

    QAction *action = createColorAwareAction(QStringLiteral(":/client/resources/activity.png"), tr("Activity"));
    // Has to be set for showActivityPage(), which otherwise cannot tell whose button was pressed.
    action->setProperty(accountC, QVariant::fromValue(s));
    _toolBar->insertAction(_actionBefore, action);
    _actionGroup->addAction(action);
    _actionGroupWidgets.insert(action, page);
    connect(action, &QAction::triggered, this, &SettingsDialog::showActivityPage);
}

// Undoes accountAdded() in two passes, first the settings page with its button, then the activity
// page with everything that maps to it. s must still be valid, since its account is used as a key.
void SettingsDialog::accountRemoved(AccountState *s)
{
    // Chosen once the account's buttons are gone: before, the first button can be its own activity button.
    bool showingRemovedPage = false;
    for (auto it = _actionGroupWidgets.begin(); it != _actionGroupWidgets.end(); ++it) {
        auto *as = qobject_cast<AccountSettings *>(it.value());
        if (!as || as->accountsState() != s || it.key()->isSeparator())
            continue;
        QAction *button = it.key();
        _toolBar->removeAction(button);
        _actionGroup->removeAction(button);
        // Read before the next page is chosen, since the removed page can stop being the current
        // one only through a later switch or its deletion, which deleteLater() postpones.
        showingRemovedPage = _ui->stack->currentWidget() == as;
        button->deleteLater();
        as->deleteLater();
        // Erasing invalidates the iterator, which is why the button was copied out beforehand and
        // the loop ends right after.
        _actionGroupWidgets.erase(it);
        break;
    }

    _actionForAccount.remove(s->account().data());

    if (ActivitySettings *page = _activitySettings.value(s)) {
        showingRemovedPage = showingRemovedPage || _ui->stack->currentWidget() == page;
        page->slotRemoveAccount();
        page->hide();
        // Does not stop at the first match: the activity button and, except for the first account,
        // a separator map to this page. Going on from the iterator that erase() returns keeps the
        // loop valid.
        for (auto it = _actionGroupWidgets.begin(); it != _actionGroupWidgets.end();) {
            if (it.value() == page) {
                _toolBar->removeAction(it.key());
                _actionGroup->removeAction(it.key());
                it = _actionGroupWidgets.erase(it);
            } else {
                ++it;
            }
        }
        if (QWidget *anchor = _toolBar->widgetForAction(_actionBefore))
            anchor->hide();
    }
    _activitySettings.remove(s);

    // By now the account's buttons have left the bar, so the search finds another account's page
    // or, after the last account, General. A page of another account that is showing stays.
    if (showingRemovedPage)
        showFirstPage();

    if (AccountManager::instance()->accounts().isEmpty()) {
        // With no account left, the way to the setup wizard is offered again for the next time the
        // window is opened.
        _addAccountAction->setVisible(true);
        hide();
    }
}

void SettingsDialog::slotRefreshActivity(AccountState *accountState)
{
    if (!accountState || !accountState->isConnected())
        return;
    if (ActivitySettings *page = _activitySettings.value(accountState))
        page->slotRefresh();
}

void SettingsDialog::slotRefreshActivityAccountStateSender()
{
    // The cast gives null when the sender is missing or of another type, which
    // slotRefreshActivity() accepts.
    slotRefreshActivity(qobject_cast<AccountState *>(sender()));
}

void SettingsDialog::slotAccountAvatarChanged()
{
    auto *account = qobject_cast<Account *>(sender());
    if (!account)
        return;
    QAction *action = _actionForAccount.value(account);
    if (!action)
        return;
    const QImage avatar = account->avatar();
    // A null avatar keeps the present icon, so a button never goes blank because of this signal.
    if (!avatar.isNull())
        action->setIcon(QIcon(QPixmap::fromImage(AvatarJob::makeCircularAvatar(avatar))));
}

void SettingsDialog::slotAccountDisplayNameChanged()
{
    auto *account = qobject_cast<Account *>(sender());
    if (!account)
        return;
    QAction *action = _actionForAccount.value(account);
    if (!action)
        return;
    // The full name stays the action's text, while the icon text set below is the shortened
    // two-line form shown under the icon.
    action->setText(account->displayName());
    // At least as wide as any IPv4 address with a port, so that a server's address is read whole; only longer
    // names are shortened.
    const int width = qMax(int(float(_toolBar->sizeHint().height()) * 1.618f),
        QFontMetrics(QApplication::font()).horizontalAdvance(QStringLiteral("255.255.255.255:65535")));
    action->setIconText(SettingsDialogCommon::shortDisplayNameForSettings(account, width));
}

// The icon path is stored only when given, and its presence marks the icon as one that may be
// redrawn from its file.
QAction *SettingsDialog::createActionWithIcon(const QIcon &icon, const QString &text, const QString &iconPath)
{
    auto *action = new ToolButtonAction(icon, text, this);
    action->setCheckable(true);
    if (!iconPath.isEmpty())
        action->setProperty(iconPathC, iconPath);
    return action;
}

QAction *SettingsDialog::createColorAwareAction(const QString &iconPath, const QString &text)
{
    return createActionWithIcon(Theme::createColorAwareIcon(iconPath, palette()), text, iconPath);
}

// Writes the current palette colours into the style sheet as text. They do not follow the palette
// by themselves, so this has to run again after each change.
void SettingsDialog::customizeStyle()
{
    const QPalette pal = palette();
    const QString background = pal.base().color().name();
    const QString dark = pal.dark().color().name();
    const QString highlightColor = pal.highlight().color().name();
    const QString highlightTextColor = pal.highlightedText().color().name();

    const QString style = QStringLiteral(
        "QToolBar { background: %1; margin: 0; padding: 0; border: none; border-bottom: 0 solid %2; spacing: 0; } "
        "QToolBar QToolButton { background: %1; border: none; border-bottom: 0 solid %2; margin: 0; padding: 5px; } "
        "QToolBar QToolBarExtension { padding:0; } "
        "QToolBar QToolButton:checked { background: %3; color: %4; }");
    _toolBar->setStyleSheet(style.arg(background, dark, highlightColor, highlightTextColor));

    QList<QAction *> actions = _actionGroup->actions();
    // "Add account" is not in the group and has to be added by hand to be recoloured with the page
    // buttons.
    actions << _addAccountAction;
    for (QAction *action : qAsConst(actions)) {
        const QString iconPath = action->property(iconPathC).toString();
        // An avatar button has no icon file: it keeps its picture.
        if (iconPath.isEmpty())
            continue;
        const QIcon icon = Theme::createColorAwareIcon(iconPath, pal);
        action->setIcon(icon);
        // Not every action needs to have a tool button in the bar; the cast then gives null and
        // only the action's icon is set.
        if (auto *button = qobject_cast<QToolButton *>(_toolBar->widgetForAction(action)))
            button->setIcon(icon);
    }
}

} // namespace KZM
