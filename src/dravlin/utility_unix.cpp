// Desktop integration through freedesktop.org files: autostart entries, GTK bookmarks, the palette.

#include "utility.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QPalette>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>

namespace KZM {

Q_LOGGING_CATEGORY(lcDesktop, "dravlin.desktop", QtInfoMsg)

namespace {
    // The name goes into the path as given, so hasLaunchOnStartup() and setLaunchOnStartup() find
    // the same entry only when both get the same appName.
    QString autostartFile(const QString &appName)
    {
        return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
            + QStringLiteral("/autostart/") + appName + QStringLiteral(".desktop");
    }

    // Quoting of an Exec argument as the desktop-entry format wants it.
    QString quotedExecArgument(QString arg)
    {
        // The backslash has to come first: done later, it would double the backslashes just put
        // before the other characters. a$b becomes a\$b this way, but would end as a\\$b the other
        // way round.
        for (const char *special : { "\\", "\"", "`", "$" })
            arg.replace(QLatin1String(special), QLatin1Char('\\') + QLatin1String(special));
        arg = QLatin1Char('"') + arg + QLatin1Char('"');
        // A literal "%" starts a field code; the format escapes it by doubling.
        return arg.replace(QLatin1Char('%'), QLatin1String("%%"));
    }
}

bool Utility::hasDarkSystray()
{
    // The palette needs a QGuiApplication. A console application, or no application object at all,
    // makes the cast yield null and counts as not dark.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return false;
    // Lightness runs from 0 to 255, so 128 splits it in the middle. The window colour is taken as
    // the measure for the tray.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

bool Utility::hasLaunchOnStartup(const QString &appName)
{
    QFile file(autostartFile(appName));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        // One such line switches the entry off, wherever it stands; a file with neither line
        // counts as enabled.
        if (line.compare(QLatin1String("Hidden=true"), Qt::CaseInsensitive) == 0
            || line.compare(QLatin1String("X-GNOME-Autostart-enabled=false"), Qt::CaseInsensitive) == 0)
            return false;
    }
    return true;
}

void Utility::setLaunchOnStartup(const QString &appName, const QString &guiName, bool enable)
{
    const QString path = autostartFile(appName);
    if (!enable) {
        // An entry that does not exist is already the wanted result, so only a failed removal is
        // logged.
        if (QFile::exists(path) && !QFile::remove(path))
            qCWarning(lcDesktop) << "Could not remove the autostart entry" << path;
        return;
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        qCWarning(lcDesktop) << "Could not create the autostart folder for" << path;
        return;
    }
    // QSaveFile collects the text in a temporary file and replaces the entry only in commit(), so
    // a failed write leaves an earlier entry as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        qCWarning(lcDesktop) << "Could not write the autostart entry" << path << file.errorString();
        return;
    }
    QTextStream out(&file);
    out.setCodec("UTF-8");
    out << "[Desktop Entry]\n"
        << "Name=" << guiName << '\n'
        << "Exec=" << quotedExecArgument(QCoreApplication::applicationFilePath()) << '\n'
        << "Terminal=false\n"
        << "Type=Application\n"
        << "StartupNotify=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
    // The stream buffers its text; without this flush, commit() could finish the file before the
    // last of it arrived.
    out.flush();
    if (!file.commit())
        qCWarning(lcDesktop) << "Could not write the autostart entry" << path << file.errorString();
}

void Utility::setupFavLink(const QString &folder)
{
    const QString path = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/gtk-3.0/bookmarks");
    // Cleaning drops a trailing slash, and encoding turns blanks into %20, so the first blank in a
    // bookmark line can only be the one before its label.
    const QByteArray entry = QUrl::fromLocalFile(QDir::cleanPath(folder)).toEncoded();

    QFile file(path);
    QByteArray existing;
    if (file.open(QIODevice::ReadOnly)) {
        existing = file.readAll();
        file.close();
    }
    for (const QByteArray &line : existing.split('\n')) {
        // A bookmark line is the URL, optionally followed by a blank and a label.
        const QByteArray bookmark = line.trimmed();
        // The blank after the entry keeps a folder "Doc" from matching a bookmark for "Docs".
        if (bookmark == entry || bookmark.startsWith(entry + ' '))
            return;
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath()) || !file.open(QIODevice::Append)) {
        qCWarning(lcDesktop) << "Could not add" << folder << "to the bookmarks in" << path;
        return;
    }
    // Without this, a last line that lacks its newline would run together with the new entry.
    if (!existing.isEmpty() && !existing.endsWith('\n'))
        file.write("\n");
    file.write(entry + '\n');
}

} // namespace KZM
