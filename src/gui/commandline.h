#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace KZM {

/** What the program's command line asks for; a second start's options are added to the running program's. */
struct CommandLineOptions
{
    bool helpOnly = false;
    bool versionOnly = false;
    bool showLogWindow = false;
    QString logFile;
    QString logDir;
    /** Hours. */
    int logExpire = 168;
    bool logFlush = false;
    bool logDebug = false;
    bool debugMode = false;
    bool backgroundMode = false;
    /** The folder "--confdir" named, as an absolute path; empty when none was named. */
    QString confDir;
};

/**
 * Walks @p arguments (the program path first, which is skipped) and records each option in @p options.
 * With @p applyConfDir, "--confdir" takes effect at once (ConfigFile::setConfDir); "--beforeend" calls
 * @p beforeEnd. "--help" ends the walk. Returns the hint for the first argument that is wrong (the walk stops
 * there), else an empty string.
 */
QString parseCommandLine(const QStringList &arguments, CommandLineOptions *options, const std::function<void()> &beforeEnd,
    bool applyConfDir = true);

/**
 * @p arguments as a second start hands them to the running program: a relative "--confdir" made absolute
 * against this process's working folder, which the running program does not share.
 */
QStringList forwardedArguments(const QStringList &arguments);

/** The text "--help" prints. */
QString commandLineHelp();

} // namespace KZM
