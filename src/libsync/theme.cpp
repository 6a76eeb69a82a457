#include "theme.h"

#include "brannochtheme.h"
#include "version.h"

#include <QCoreApplication>
#include <QSslSocket>
#include <QTextStream>

namespace KZM {

const char *sourceRevision(); // generated at build time

Theme *Theme::_instance = nullptr;

Theme *Theme::instance()
{
    if (!_instance) {
        _instance = new BrannochTheme;
        _instance->_mono = false;
    }
    return _instance;
}

Theme::Theme() = default;

Theme::~Theme() = default;

QString Theme::gitSHA1() const
{
    const QString revision = QString::fromLatin1(sourceRevision());
    const QString revisionUrl = QStringLiteral("https://git.brannoch.example/tallowmere/commit/") + revision;
    return QCoreApplication::translate("corbelleTheme::about()",
               "<p><small>Built from Git revision <a href=\"%1\">%2</a> on %3, %4 using Qt %5, %6</small></p>")
        .arg(revisionUrl, revision.left(6), QStringLiteral(__DATE__), QStringLiteral(__TIME__),
            QString::fromLatin1(qVersion()), QSslSocket::sslLibraryVersionString());
}

QString Theme::appNameGUI() const { return QStringLiteral("Tallowmere"); }
QString Theme::appName() const { return QStringLiteral("Brannoch"); }
QString Theme::configFileName() const { return QStringLiteral("Tallowmere.cfg"); }
QString Theme::version() const { return QStringLiteral(TALLOWMERE_VERSION_FULL); }
bool Theme::singleSyncFolder() const { return false; }
bool Theme::multiAccount() const { return true; }

QString Theme::helpUrl() const
{
    return QStringLiteral("https://docs.corbelle.example/desktop/%1.%2/")
        .arg(TALLOWMERE_VERSION_MAJOR)
        .arg(TALLOWMERE_VERSION_MINOR);
}

QString Theme::conflictHelpUrl() const
{
    QString url = helpUrl();
    if (url.isEmpty())
        return QString();
    if (!url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    return url + QStringLiteral("conflicts.html");
}

QString Theme::overrideServerUrl() const { return QString(); }
QString Theme::forceConfigAuthType() const { return QString(); }
QString Theme::defaultServerFolder() const { return QStringLiteral("/"); }
QString Theme::defaultClientFolder() const { return appName(); }
QString Theme::enforcedLocale() const { return QString(); }

QString Theme::about() const
{
    return tr("<p>Version %1. For more information please click <a href='%2'>here</a>.</p>")
               .arg(QStringLiteral(TALLOWMERE_VERSION_FULL), helpUrl())
        + gitSHA1();
}

QString Theme::updateCheckUrl() const { return QStringLiteral("https://www.brannoch.example/download/"); }
bool Theme::wizardSelectiveSyncDefaultNothing() const { return false; }
qint64 Theme::newBigFolderSizeLimit() const { return 500; }
bool Theme::wizardHideFolderSizeLimitCheckbox() const { return false; }
bool Theme::wizardHideExternalStorageConfirmationCheckbox() const { return false; }
QString Theme::webDavPath() const { return QStringLiteral("remote.php/webdav/"); }
QString Theme::webDavPathNonShib() const { return QStringLiteral("remote.php/nonshib-webdav/"); }
bool Theme::linkSharing() const { return true; }
bool Theme::userGroupSharing() const { return true; }
bool Theme::forceSystemNetworkProxy() const { return false; }
Theme::UserIDType Theme::userIDType() const { return UserIDUserName; }
QString Theme::customUserID() const { return QString(); }
QString Theme::userIDHint() const { return QString(); }
QString Theme::wizardUrlPostfix() const { return QString(); }
QString Theme::wizardUrlHint() const { return QString(); }
QString Theme::quotaBaseFolder() const { return QStringLiteral("/"); }

QString Theme::oauthClientId() const
{
    return QStringLiteral("Qm7vTzPw2RkLx9NcHbYd4GsJf6AeUq3WnZt8VrKp5XyMh2LdBc7QsTw4FgRj9NvX");
}

QString Theme::oauthClientSecret() const
{
    return QStringLiteral("Hd3KwPz8QvTn5RmYx2LbGc7JsFq4NtVe9WkZa6UrMp3XyBh8DgCj5SfLn2QwTv7K");
}

QString Theme::versionSwitchOutput() const
{
    QString text;
    QTextStream stream(&text, QIODevice::ReadWrite);
    stream << appName() << " version " << version() << Qt::endl;
    stream << "Git revision " << sourceRevision() << Qt::endl;
    stream << "Using Qt " << qVersion() << ", built against Qt " << QT_VERSION_STR << Qt::endl;
    stream << "Using '" << QSslSocket::sslLibraryVersionString() << "'" << Qt::endl;
    return text;
}

} // namespace KZM
