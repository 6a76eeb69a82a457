/*
 * Turns the argument list into a CommandLineOptions record, prepares the same list for handing to
 * a running program, and builds the help text. parseCommandLine() goes through the list once, left
 * to right, and fetches option values with takeValue(), which moves the loop's index past them.
 * Failure is told by a non-empty hint, so callers test the returned string; options recorded
 * before the wrong argument stay set. forwardedArguments() uses the same rule as takeValue() for
 * what counts as a value.
 */
#include "commandline.h"

#include "configfile.h"
#include "theme.h"

#include <QFileInfo>

namespace KZM {

namespace {
    // The next argument as the option's value, when there is one and it is no option ("--...") itself.
    bool takeValue(const QStringList &arguments, int *i, QString *value)
    {
        // The index moves only on success, so the caller's loop then skips the value. For
        // "--logfile --logdir" the next argument starts with "--": the result is false and the
        // index stays on "--logfile". A value with a single dash, such as "-x", is accepted.
        if (*i + 1 >= arguments.size() || arguments.at(*i + 1).startsWith(QLatin1String("--")))
            return false;
        *value = arguments.at(++*i);
        return true;
    }
}

QString parseCommandLine(const QStringList &arguments, CommandLineOptions *options, const std::function<void()> &beforeEnd,
    bool applyConfDir)
{
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &option = arguments.at(i);
        QString value;
        if (option == QLatin1String("--help") || option == QLatin1String("-h")) {
            // Ending the walk here returns an empty hint, so arguments after "--help" are not
            // examined, not even unknown ones.
            options->helpOnly = true;
            break;
        } else if (option == QLatin1String("--logwindow") || option == QLatin1String("-l")) {
            options->showLogWindow = true;
        } else if (option == QLatin1String("--logfile")) {
            if (!takeValue(arguments, &i, &value))
                return QStringLiteral("Log file not specified");
            options->logFile = value;
        } else if (option == QLatin1String("--logdir")) {
            if (!takeValue(arguments, &i, &value))
                return QStringLiteral("Log dir not specified");
            options->logDir = value;
        } else if (option == QLatin1String("--logexpire")) {
            if (!takeValue(arguments, &i, &value))
                return QStringLiteral("Log expiration not specified");
            // toInt() gives 0 for text that is not a whole number, and that replaces the default
            // of 168.
            options->logExpire = value.toInt();
        } else if (option == QLatin1String("--logflush")) {
            options->logFlush = true;
        } else if (option == QLatin1String("--logdebug")) {
            options->logDebug = true;
        } else if (option == QLatin1String("--confdir")) {
            if (!takeValue(arguments, &i, &value))
                return QStringLiteral("Path for confdir not specified");
            // Tested before the folder is recorded, so a refused path leaves options->confDir as
            // it was. Without applyConfDir the path is recorded and ConfigFile is not touched.
            if (applyConfDir && !ConfigFile::setConfDir(value))
                return QStringLiteral("Invalid path passed to --confdir");
            options->confDir = QFileInfo(value).absoluteFilePath();
        } else if (option == QLatin1String("--beforeend")) {
            // Calling an empty std::function throws, so a caller may pass none.
            if (beforeEnd)
                beforeEnd();
        } else if (option == QLatin1String("--debug")) {
            options->logDebug = true;
            options->debugMode = true;
        } else if (option == QLatin1String("--background")) {
            options->backgroundMode = true;
        } else if (option == QLatin1String("--version")) {
            options->versionOnly = true;
        } else {
            return QLatin1String("Unrecognized option '") + option + QLatin1Char('\'');
        }
    }
    return QString();
}

QStringList forwardedArguments(const QStringList &arguments)
{
    QStringList forwarded = arguments;
    for (int i = 1; i + 1 < forwarded.size(); ++i) {
        // The bound i + 1 < size keeps the look at the following argument inside the list; a
        // trailing "--confdir" is passed on unchanged for the receiver's parser to report.
        if (forwarded.at(i) == QLatin1String("--confdir") && !forwarded.at(i + 1).startsWith(QLatin1String("--"))) {
            ++i;
            // Run from /tmp, "--confdir cfg" becomes "--confdir /tmp/cfg"; a path that is already
            // absolute stays absolute. The value's index was advanced first, so the loop goes on
            // after it.
            forwarded[i] = QFileInfo(forwarded.at(i)).absoluteFilePath();
        }
    }
    return forwarded;
}

QString commandLineHelp()
{
    const Theme *theme = Theme::instance();
    QString help;
    help += theme->appName() + QLatin1String(" version ") + theme->version() + QLatin1Char('\n');
    help += QLatin1String("File synchronisation desktop utility.\n\n");
    // This list is written by hand and not derived from parseCommandLine(), so an option changed
    // there needs its line changed here too.
    const char *const lines[] = {
        "Options:",
        "  -h --help            : show this help screen.",
        "  --logwindow          : open a window to show log output.",
        "  --logfile <filename> : write log output to file <filename>.",
        "  --logdir <name>      : write each sync log output in a new file",
        "                         in folder <name>.",
        "  --logexpire <hours>  : removes logs older than <hours> hours.",
        "                         (to be used with --logdir)",
        "  --logflush           : flush the log file after every write.",
        "  --logdebug           : also output debug-level messages in the log.",
        "  --confdir <dirname>  : Use the given configuration folder.",
        "  --background         : launch the application in the background.",
    };
    for (const char *line : lines)
        help += QLatin1String(line) + QLatin1Char('\n');
    // Only that product family has a page to point to; this one has no such page.
    if (theme->appName() == QLatin1String("Kestrum"))
        help += QLatin1String("\nFor more information, see https://kestrum.example\n\n");
    return help;
}

} // namespace KZM
