#pragma once

class QWidget;

namespace KZM {

/**
 * The frame every ransomware window shares: a title bar without close, minimise, maximise, system-menu or
 * help buttons, kept above other windows, window-modal, and fixed to the size of its form.
 */
void prepareRansomWindow(QWidget *window);

/** Sets the window title to the product's display name. */
void setRansomWindowTitle(QWidget *window);

} // namespace KZM
