#pragma once

#include <QString>

namespace KZM {

/**
 * Shows the file or folder at the local path @p localPath in the desktop's file manager, selected in its folder
 * when the file manager offers that (org.freedesktop.FileManager1 on the session bus), else by opening the
 * folder that holds it. Does not wait for the file manager; failures are only logged. Main thread only.
 */
void showInFileManager(const QString &localPath);

} // namespace KZM
