/*
 * Sets frame and title on a widget that is already laid out; both functions dereference the
 * pointer, so it must not be null.
 */
#include "ransomwindow.h"

#include "theme.h"

#include <QCoreApplication>
#include <QWidget>

namespace KZM {

void prepareRansomWindow(QWidget *window)
{
    Qt::WindowFlags flags = window->windowFlags();
    // Without the customize hint the window manager would add its own buttons back.
    flags |= Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint;
    flags &= ~(Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint
        | Qt::WindowSystemMenuHint | Qt::WindowContextHelpButtonHint);
    // setWindowFlags() hides a window that is on screen, so this belongs before show().
    window->setWindowFlags(flags);
    window->setWindowModality(Qt::WindowModal);
    window->setFixedSize(window->size());
}

void setRansomWindowTitle(QWidget *window)
{
    // The window's class name serves as the translation context.
    window->setWindowTitle(QCoreApplication::translate(window->metaObject()->className(), "%1").arg(Theme::instance()->appNameGUI()));
}

} // namespace KZM
