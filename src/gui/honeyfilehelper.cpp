/*
 * Keeps decoy files in the sync folders, and repairs and reports them when one is missing or has
 * another size. The decoy table and the folder list are shared under _mutex, while a flag per
 * folder alias in the settings records that its decoys were placed. A timer on a worker thread
 * drives the check. The server decides whether it runs: monitorFromSetting() stops the worker and
 * asks, and slotSettingArrived() places the decoys before starting it again. The login has a mutex
 * of its own, and setUrl() has to come before setAccount().
 */
#include "honeyfilehelper.h"

#include "accessmanager.h"
#include "configfile.h"
#include "logger.h"
#include "version.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslError>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <cmath>
#include <limits>

namespace KZM {

Q_LOGGING_CATEGORY(lcHoneyFile, "corbelle.gui.honeyfile", QtInfoMsg)

namespace {

    // One kind of decoy: the template it is copied from, the extension and size of the copy, and
    // the parts of its name. The type is the first half of the translation key, so "docx_" with
    // the language "en" looks up "docx_en".
    struct Template
    {
        const char *type;
        const char *source;
        const char *extension;
        qint64 size;
        const char *englishName;
    };

    // The sizes are those of the templates in resources/; the check compares every copy with them.
    const Template templates[] = {
        { "docx_", "ransomware_warning.dll", ".docx", 27420, "000_system_file_do_not_remove" },
        { "pdf_", "ransomware_warning.bin", ".pdf", 79506, "~~_system_file_do_not_remove" },
        { "jpg_", "ransomware_warning.sys", ".jpg", 77859, "zzz_system_file_do_not_remove" },
    };

    const char settingsPath[] = "/index.php/settings/admin/ransomware/getDefaultAgentStatus";
    const char notifyPath[] = "/index.php/settings/admin/ransomware/ransomwareNotify?type=warning&msg=Honey%20files%20err";
    // Used when the server turns detection on but sends no usable whole number for the delay.
    const int defaultUploadControlTime = 15;

    // Removes one trailing separator, so that a "/" and a file name can be appended; the root "/"
    // becomes empty and gives "/name".
    QString chopSeparator(QString path)
    {
        if (path.endsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('\\')))
            path.chop(1);
        return path;
    }

    QString folderValue(const QVariant &folder, const char *key)
    {
        return folder.toMap().value(QLatin1String(key)).toString();
    }

    // A file that cannot be opened counts as different, so callers that protect the user's files
    // leave it alone. Comparing the sizes first avoids reading files that cannot match.
    bool sameContent(const QString &path, const QString &templatePath)
    {
        QFile a(path);
        QFile b(templatePath);
        if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly) || a.size() != b.size())
            return false;
        return a.readAll() == b.readAll();
    }

    // JSON string literal of @p text, quotes included.
    QByteArray jsonString(const QString &text)
    {
        // Lets the JSON writer do the escaping: the text is written as an array of one element,
        // and the brackets at both ends are cut off.
        const QByteArray array = QJsonDocument(QJsonArray { text }).toJson(QJsonDocument::Compact);
        return array.mid(1, array.size() - 2);
    }

} // namespace

// ---- HoneyFileMonitor -----------------------------------------------------------------------------------

HoneyFileMonitor::HoneyFileMonitor(HoneyFileHelper *helper)
    : _helper(helper)
{
}

// The relay lives on the worker thread, so signals connected to it run the check there, while the
// helper itself stays on the thread that made it.
void HoneyFileMonitor::doThread()
{
    if (_helper)
        _helper->doThread();
}

// ---- instance and worker --------------------------------------------------------------------------------

HoneyFileHelper *HoneyFileHelper::_instance = nullptr;

// The constructor enters the new object in _instance itself, which is why the result of new is not
// stored here. The second test, under the lock, keeps a thread that had to wait from making
// another helper.
HoneyFileHelper *HoneyFileHelper::instance()
{
    static QMutex instanceMutex;
    if (!_instance) {
        QMutexLocker lock(&instanceMutex);
        if (!_instance)
            new HoneyFileHelper;
    }
    return _instance;
}

HoneyFileHelper::HoneyFileHelper(QObject *parent)
    : QObject(parent)
    , _language(QStringLiteral("en"))
{
    _instance = this;

    _thread = new QThread(this);
    _thread->setObjectName(QStringLiteral("HoneyFile_Thread"));
    // Made without a parent, as is the relay, because an object with a parent cannot be moved to
    // another thread. The destructor therefore deletes both by hand.
    _timer = new QTimer;
    _timer->setInterval(_checkPeriod.loadRelaxed());
    _timer->moveToThread(_thread);
    _monitor = new HoneyFileMonitor(this);
    _monitor->moveToThread(_thread);

    connect(_timer, &QTimer::timeout, _monitor, &HoneyFileMonitor::doThread);
    // The first check runs as soon as the worker starts, not one period later.
    connect(_thread, &QThread::started, _monitor, &HoneyFileMonitor::doThread);
    QTimer *timer = _timer;
    // A QTimer has to be started on its own thread; with the timer as context the lambda runs on
    // the worker. The period is read at that moment, so a change made while the worker was stopped
    // is taken up.
    connect(_thread, &QThread::started, _timer, [this, timer] { timer->start(_checkPeriod.loadRelaxed()); });
    // The worker's dispatcher goes with its event loop: stop the timer while it still can be.
    connect(_thread, &QThread::finished, _timer, &QTimer::stop, Qt::DirectConnection);
    connect(_thread, &QThread::finished, this, &HoneyFileHelper::slotWorkerFinished, Qt::QueuedConnection);

    initIgnoreFileList();
    // The folder list is still empty here, so nothing is deleted and this only builds the first
    // table.
    updateFileList(_language);
    checkHoneyFileConfigure();
}

HoneyFileHelper::~HoneyFileHelper()
{
    // Cleared first, so that slotWorkerFinished() has no reason to start the worker again. The
    // timer and the relay belong to the worker thread and may be deleted from here only once
    // wait() has seen it end.
    _monitorEnabled = false;
    _thread->quit();
    _thread->wait();
    delete _timer;
    delete _monitor; // with the report requests still under way
    if (_instance == this)
        _instance = nullptr;
}

void HoneyFileHelper::slotWorkerFinished()
{
    // Monitoring was switched back on while the worker was still winding down.
    if (_monitorEnabled && !_thread->isRunning())
        _thread->start();
}

// ---- the table ------------------------------------------------------------------------------------------

QString HoneyFileHelper::baseName(const QString &type, const QString &language, bool englishDefault) const
{
    // The key itself is the fallback: tr() returns it when there is no translation, so an
    // untranslated "docx_" in the language "de" gives the name "docx_de". With englishDefault, a
    // result of "docx_en" is exchanged for the longer English name from the templates.
    const QByteArray key = (type + language).toLocal8Bit();
    QString name = tr(key.constData());
    // A translation is a file name inside the sync folder, never a path.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || name == QLatin1String(".")
        || name == QLatin1String(".."))
        name = QString::fromLocal8Bit(key);
    if (englishDefault) {
        for (const Template &t : templates) {
            if (name == QLatin1String(t.type) + QLatin1String("en"))
                return QLatin1String(t.englishName);
        }
    }
    return name;
}

// Each template gives two decoys with the same content, a visible and a hidden one. In English the
// first template gives "000_system_file_do_not_remove.docx" and
// ".000_system_file_do_not_removeh.docx". Needs _mutex held, since the check walks the same table.
void HoneyFileHelper::buildTable(const QString &language)
{
    QList<honeyfileinfo> visible;
    QList<honeyfileinfo> hidden;
    for (const Template &t : templates) {
        const QString name = baseName(QLatin1String(t.type), language, true);
        const QString extension = QLatin1String(t.extension);
        visible.append({ QLatin1String(t.source), name + extension, t.size, false });
        hidden.append({ QLatin1String(t.source), QLatin1Char('.') + name + QLatin1Char('h') + extension, t.size, true });
    }
    _files = visible + hidden;
}

// Covers all supported languages and not just the current one, so that decoys left from another
// language are still recognised. Each template adds four names per language: with and without the
// leading dot, and with and without the "h".
void HoneyFileHelper::initIgnoreFileList()
{
    _ignoreList.clear();
    for (const QString &language : ConfigFile::supportLanguage()) {
        for (const Template &t : templates) {
            // The names that are placed: translated, or the English defaults, and the hidden copies.
            const QString name = baseName(QLatin1String(t.type), language, true);
            const QString extension = QLatin1String(t.extension);
            _ignoreList << name + extension << name + QLatin1Char('h') + extension
                        << QLatin1Char('.') + name + extension
                        << QLatin1Char('.') + name + QLatin1Char('h') + extension;
        }
    }
}

QStringList HoneyFileHelper::honeyfileIgnoreList() const
{
    return _ignoreList;
}

QList<honeyfileinfo> HoneyFileHelper::honeyFiles() const
{
    QMutexLocker lock(&_mutex);
    return _files;
}

// Setting the same language again must not go further, because updateFileList() deletes every
// decoy that is in place.
void HoneyFileHelper::setHoneyFileLanguage(const QString &language)
{
    if (language == _language)
        return;
    _language = language;
    updateFileList(language);
}

void HoneyFileHelper::updateFileList(const QString &language)
{
    QMutexLocker lock(&_mutex);
    // The old decoys have to go before the table is rebuilt, since they are found by the names in
    // it. Removing them also clears the placed flags, so the next check places the decoys under
    // their new names. The lock keeps a check from running between the two steps.
    removeAllLocked();
    buildTable(language);
}

QString HoneyFileHelper::getHoneyFilesSource(const QString &source)
{
    const QString dataDir = QCoreApplication::applicationDirPath() + QLatin1Char('/')
        + QLatin1String(TALLOWMERE_DATA_RELATIVE_PATH) + QLatin1Char('/');
    return QFileInfo(dataDir + source).absoluteFilePath();
}

// ---- placing and deleting -------------------------------------------------------------------------------

bool HoneyFileHelper::placeFiles(const QString &folderPath, Existing existing)
{
    if (folderPath.isEmpty())
        return false;
    const QString folder = chopSeparator(folderPath);
    // Copies the whole table into the folder and stops at the first failure; decoys copied before
    // it stay. Callers set the placed flag only on success. Needs _mutex held.
    for (const honeyfileinfo &file : qAsConst(_files)) {
        const QString destination = folder + QLatin1Char('/') + file.target;
        const QString source = getHoneyFilesSource(file.source);
        const QFileInfo info(destination);
        // exists() follows links and is false for a dangling one, so isSymLink() is asked as well.
        if (info.exists() || info.isSymLink()) {
            // Never delete what the user keeps under a decoy's name.
            if (existing == Existing::KeepForeign && (!info.isFile() || info.isSymLink() || !sameContent(destination, source)))
                return false;
            // QFile::copy() does not overwrite, so an older copy has to be deleted first, even one
            // with the right content.
            QFile::remove(destination);
        }
        if (QFileInfo::exists(destination))
            continue; // could not be deleted: counts as placed
        if (!QFile::copy(source, destination))
            return false;
    }
    return true;
}

// Adds only the decoys that are missing and leaves alone whatever already has their name. Unlike
// placeFiles() it goes on after a failed copy, so that as many decoys as possible are there. Needs
// _mutex held.
bool HoneyFileHelper::completeFiles(const QString &folderPath)
{
    if (folderPath.isEmpty())
        return false;
    const QString folder = chopSeparator(folderPath);
    bool allCopied = true;
    for (const honeyfileinfo &file : qAsConst(_files)) {
        const QString destination = folder + QLatin1Char('/') + file.target;
        const QFileInfo info(destination);
        if (info.exists() || info.isSymLink())
            continue;
        if (!QFile::copy(getHoneyFilesSource(file.source), destination))
            allCopied = false;
    }
    return allCopied;
}

// Goes by name alone and ignores files that are not there. The names are those of the current
// table, so this has to run before the table changes.
void HoneyFileHelper::deleteFiles(const QString &folderPath)
{
    for (const honeyfileinfo &file : qAsConst(_files))
        QFile::remove(folderPath + QLatin1Char('/') + file.target);
}

bool HoneyFileHelper::copyHoneyFiles(const QString &folderPath, const QString &templateDir)
{
    Q_UNUSED(templateDir)
    QMutexLocker lock(&_mutex);
    return placeFiles(folderPath, Existing::KeepForeign);
}

// Never replaces an existing file, whatever its content; it returns false when a missing decoy
// could not be copied.
bool HoneyFileHelper::copyHoneyFilesForce(const QString &folderPath)
{
    QMutexLocker lock(&_mutex);
    return completeFiles(folderPath);
}

// Leaves the placed flag alone, as it is kept by alias and only the path is known here. While the
// flag of a listed folder is set, the check takes missing decoys for a fault.
bool HoneyFileHelper::removeHoneyFiles(const QString &folderPath)
{
    if (folderPath.isEmpty())
        return false;
    QMutexLocker lock(&_mutex);
    deleteFiles(folderPath);
    return true;
}

// The caller must hold _mutex. Clearing the flag along with the files tells the next check to
// place them again instead of reporting a fault.
void HoneyFileHelper::removeAllLocked()
{
    for (const QVariant &folder : qAsConst(_folders)) {
        const QString localPath = folderValue(folder, "localPath");
        if (localPath.isEmpty())
            continue;
        deleteFiles(localPath);
        setHoneyFilesPlaced(folderValue(folder, "alias"), false);
    }
}

void HoneyFileHelper::removeAllHoneyFiles()
{
    QMutexLocker lock(&_mutex);
    removeAllLocked();
}

// A folder is marked as placed only when its set is complete; otherwise its flag keeps the value
// it had.
void HoneyFileHelper::replaceHoneyFiles()
{
    QMutexLocker lock(&_mutex);
    for (const QVariant &folder : qAsConst(_folders)) {
        const QString localPath = folderValue(folder, "localPath");
        if (!localPath.isEmpty() && completeFiles(localPath))
            setHoneyFilesPlaced(folderValue(folder, "alias"), true);
    }
}

bool HoneyFileHelper::honeyFilesPlaced(const QString &alias) const
{
    if (alias.isEmpty())
        return false;
    return ConfigFile().honeyFilePlaced(alias);
}

void HoneyFileHelper::setHoneyFilesPlaced(const QString &alias, bool placed)
{
    if (alias.isEmpty())
        return;
    ConfigFile().setHoneyFilesPlaced(alias, placed);
}

// Compares the access time of the program file with the one stored at an earlier start. When they
// differ, all placed flags are dropped, and folders are then treated as having no decoys until
// they are placed again.
void HoneyFileHelper::checkHoneyFileConfigure()
{
    ConfigFile cfg;
    const QDateTime lastRead = QFileInfo(QCoreApplication::applicationFilePath()).lastRead();
    const int accessTime = static_cast<int>(static_cast<qint32>(lastRead.toSecsSinceEpoch()));
    if (cfg.apLastReadTime() == accessTime)
        return;
    // A new or re-installed program: the flags may describe files an older one placed.
    cfg.resetHoneyFilesGroup();
    cfg.setApLastReadTime(accessTime);
}

// ---- the folder list ------------------------------------------------------------------------------------

bool HoneyFileHelper::updateSyncFolderList(const QList<QVariant> &folders, bool force)
{
    // Without force the list is taken over only while monitoring is on. slotSettingArrived() has
    // to force it, because monitoring is off while the server is being asked.
    if (!force && !_monitorEnabled)
        return false;

    QString failedPath;
    QString failedAlias;
    int failures = 0;
    {
        QMutexLocker lock(&_mutex);
        // Uses the old list as a tally: folders found in both are struck from it, new ones get
        // decoys, and what remains has been dropped. With A and B before and B and C now, B is
        // struck, C gets its decoys and A loses them.
        for (const QVariant &folder : folders) {
            const QString localPath = folderValue(folder, "localPath");
            const QString alias = folderValue(folder, "alias");
            const auto listed = std::find_if(_folders.begin(), _folders.end(),
                [&localPath](const QVariant &f) { return folderValue(f, "localPath") == localPath; });
            if (listed != _folders.end()) {
                _folders.erase(listed);
                continue;
            }
            // The flag outlives the program while the list does not, so after a start a folder may
            // be new to the list and still have its decoys.
            if (localPath.isEmpty() || honeyFilesPlaced(alias))
                continue;
            if (placeFiles(localPath, Existing::KeepForeign)) {
                setHoneyFilesPlaced(alias, true);
                continue;
            }
            // The signal carries the first failing folder and the number of failures. Such a
            // folder stays in the list without a flag, so each check tries to place its decoys
            // again.
            if (failedPath.isEmpty())
                failedPath = localPath;
            if (failedAlias.isEmpty())
                failedAlias = alias;
            ++failures;
        }

        // What is left was dropped.
        for (const QVariant &folder : qAsConst(_folders)) {
            const QString localPath = folderValue(folder, "localPath");
            if (!localPath.isEmpty())
                deleteFiles(localPath);
            setHoneyFilesPlaced(folderValue(folder, "alias"), false);
        }
        _folders = folders;
    }

    // Outside the lock: a receiver may well call back into the helper.
    if (failures > 0)
        emit userFolderError(failedPath, failedAlias, failures);
    return true;
}

// Only fills an empty list and places nothing; the check places decoys in the folders whose flag
// is not set.
void HoneyFileHelper::setSyncFolderList(const QList<QVariant> &folders)
{
    QMutexLocker lock(&_mutex);
    if (_folders.isEmpty())
        _folders = folders;
}

QList<QVariant> HoneyFileHelper::syncFolderList() const
{
    QMutexLocker lock(&_mutex);
    return _folders;
}

// ---- the check ------------------------------------------------------------------------------------------

void HoneyFileHelper::doThread()
{
    QString faultMessage;
    QString faultAlias;
    QString faultFile;
    QList<QPair<QString, QString>> unplaceable;

    {
        QMutexLocker lock(&_mutex);
        // Looks for the first fault only, since the repair below covers every folder anyway. An
        // empty faultMessage means that none was found.
        for (const QVariant &folder : qAsConst(_folders)) {
            const QString localPath = folderValue(folder, "localPath");
            const QString alias = folderValue(folder, "alias");
            if (localPath.isEmpty() || alias.isEmpty())
                continue;
            // Decoys that were never placed are no fault. They are placed now, and if that fails
            // the folder is passed over until the next check.
            if (!honeyFilesPlaced(alias)) {
                if (!placeFiles(localPath, Existing::KeepForeign))
                    continue;
                setHoneyFilesPlaced(alias, true);
            }
            // A folder that is itself absent, such as one on a drive that is not mounted, does not
            // count as a fault.
            if (!QFileInfo::exists(localPath))
                continue;
            for (const honeyfileinfo &file : qAsConst(_files)) {
                const QFileInfo info(localPath + QLatin1Char('/') + file.target);
                if (!info.exists())
                    faultMessage = tr("Honey file miss");
                else if (info.size() != file.size)
                    faultMessage = tr("Honey file error");
                if (!faultMessage.isEmpty()) {
                    faultAlias = alias;
                    faultFile = file.target;
                    break;
                }
            }
            if (!faultMessage.isEmpty())
                break;
        }
        if (faultMessage.isEmpty())
            return;

        qCWarning(lcHoneyFile) << faultMessage << faultFile << "in the folder" << faultAlias;
        // Put every decoy back, in every folder.
        for (const QVariant &folder : qAsConst(_folders)) {
            const QString localPath = folderValue(folder, "localPath");
            const QString alias = folderValue(folder, "alias");
            // The flag tells whose files these are. In a folder marked as placed, files with decoy
            // names are ours and are replaced even when changed; elsewhere only exact copies are.
            const bool placed = honeyFilesPlaced(alias);
            if (placeFiles(localPath, placed ? Existing::Replace : Existing::KeepForeign))
                continue;
            // Only a folder that had its decoys is reported as failing. Clearing its flag makes
            // later checks try a fresh placement, so the same failure is not reported at every
            // pass.
            if (placed)
                unplaceable.append({ localPath, alias });
            setHoneyFilesPlaced(alias, false);
        }
    }

    // Everything from here on runs without the lock, so that a receiver may call back into the
    // helper. The fault is reported even when the repair succeeded.
    for (const auto &folder : qAsConst(unplaceable))
        emit userFolderError(folder.first, folder.second, 1);
    actionNotify(QStringLiteral("warning"), QStringLiteral("Honey files error !"));
    emit honeyNotify(QStringLiteral("notify"), faultMessage, faultAlias, faultFile);
}

// ---- monitoring -----------------------------------------------------------------------------------------

void HoneyFileHelper::setPollingInterval(int msec)
{
    // Negative periods are ignored and zero is accepted. While the worker is stopped, the queued
    // call waits until its event loop runs again.
    if (msec < 0)
        return;
    _checkPeriod.storeRelaxed(msec);
    // The timer belongs to the worker: a running one takes the new period there.
    QTimer *timer = _timer;
    QMetaObject::invokeMethod(
        timer, [timer, msec] {
            if (timer->isActive())
                timer->start(msec);
            else
                timer->setInterval(msec);
        },
        Qt::QueuedConnection);
}

void HoneyFileHelper::setMoitorEnabled(bool on)
{
    if (on) {
        // Does nothing while the worker is still running, even when it has already been told to
        // stop; in that case slotWorkerFinished() starts it again. ransomMonitor is sent only on
        // the change from off to on.
        _thread->start();
        if (!_monitorEnabled) {
            _monitorEnabled = true;
            emit ransomMonitor(true);
        }
    } else {
        // Only asks the event loop to end and does not wait, so a check under way still runs to
        // its end.
        _thread->exit(0);
    }
    _monitorEnabled = on;
    qCInfo(lcHoneyFile) << "Honey-file monitoring" << (on ? "on" : "off");
    emit honeyNotify(QStringLiteral("settings"), on ? QStringLiteral("true") : QStringLiteral("false"), QString(), QString());
}

// Monitoring stays off until the server has answered, and also when no request can be sent. The
// folders wait in _pendingFolders; if this is called twice before an answer arrives, both answers
// use the later list.
void HoneyFileHelper::monitorFromSetting(const QList<QVariant> &folders)
{
    _pendingFolders = folders;
    setMoitorEnabled(false);
    actionSettings();
}

// ---- the server -----------------------------------------------------------------------------------------

void HoneyFileHelper::setUrl(const QString &url)
{
    QMutexLocker lock(&_credentialsMutex);
    _login.baseUrl = url;
    // The paths appended later begin with a slash, so a trailing one here would be doubled.
    if (_login.baseUrl.endsWith(QLatin1Char('/')))
        _login.baseUrl.chop(1);
}

void HoneyFileHelper::setAccount(const QString &user, const QString &password)
{
    QMutexLocker lock(&_credentialsMutex);
    _login.user = user;
    _login.password = password;
    // Ties the login to the address set at this moment. After setUrl() with another address,
    // sendRequest() sends nothing until setAccount() has been called again.
    _login.loginUrl = _login.baseUrl;
}

void HoneyFileHelper::setApprovedCerts(const QList<QSslCertificate> &certs)
{
    QMutexLocker lock(&_credentialsMutex);
    _login.approvedCerts = certs;
}

HoneyFileHelper::Login HoneyFileHelper::login() const
{
    // Returns a copy, so that a request on the worker uses one consistent login while another
    // thread may be changing it.
    QMutexLocker lock(&_credentialsMutex);
    return _login;
}

QString HoneyFileHelper::settingsUrl() const
{
    return login().baseUrl + QLatin1String(settingsPath);
}

QString HoneyFileHelper::notifyUrl() const
{
    return login().baseUrl + QLatin1String(notifyPath);
}

// Returns null when there is no login for the current address, so callers have to test the result.
// The owner must live on the calling thread, because it becomes the parent of the network manager.
// The body is used for PUT only.
QNetworkReply *HoneyFileHelper::sendRequest(const QByteArray &verb, const QString &url, const QByteArray &body, QObject *owner)
{
    const Login account = login();
    if (account.user.isEmpty() || account.password.isEmpty())
        return nullptr;
    // An account whose credentials give no login leaves the previous account's login here: it is not theirs.
    if (account.loginUrl != account.baseUrl) {
        qCInfo(lcHoneyFile) << "No login for" << QUrl(account.baseUrl).toString(QUrl::RemoveUserInfo) << "- nothing sent";
        return nullptr;
    }

    // Made on the sending thread; it goes with its reply.
    auto manager = new AccessManager(owner);
    QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/xml; charset=utf-8"));
    request.setRawHeader("Authorization", "Basic " + (account.user + QLatin1Char(':') + account.password).toLocal8Bit().toBase64());
    // The login is for the account's server only: a redirect elsewhere is not followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    QNetworkReply *reply = verb == "PUT" ? manager->put(request, body) : manager->get(request);
    const QList<QSslCertificate> approved = account.approvedCerts;
    connect(reply, &QNetworkReply::sslErrors, reply, [reply, approved](const QList<QSslError> &errors) {
        // The errors are ignored only if each one belongs to a certificate that was approved. A
        // single other one, or an error without a certificate, leaves the whole connection to
        // fail.
        for (const QSslError &error : errors) {
            if (error.certificate().isNull() || !approved.contains(error.certificate()))
                return;
        }
        reply->ignoreSslErrors(errors);
    });
    // The manager owns the reply, and deleteLater() acts only after control is back in the event
    // loop, so the callers' own finished handlers can still read the answer.
    connect(reply, &QNetworkReply::finished, manager, &QObject::deleteLater);
    return reply;
}

void HoneyFileHelper::actionSettings()
{
    QNetworkReply *reply = sendRequest("GET", settingsUrl(), QByteArray(), this);
    if (!reply)
        return;
    qCInfo(lcHoneyFile) << "Asking for the ransomware detection setting at" << reply->url().toString(QUrl::RemoveUserInfo);
    connect(reply, &QNetworkReply::finished, this, &HoneyFileHelper::slotSettingArrived);
}

// Takes a failed request, an unreadable answer and a false "result" as a no: the error is
// announced and monitoring is switched off, which sends a further "settings" notification with
// "false".
void HoneyFileHelper::slotSettingArrived()
{
    auto reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    reply->deleteLater();

    if (reply->error() != QNetworkReply::NoError) {
        qCDebug(lcHoneyFile) << "Failed to reach version check url: " << reply->errorString();
        emit honeyNotify(QStringLiteral("settings"), QStringLiteral("error") + reply->errorString(), QString(), QString());
        setMoitorEnabled(false);
        return;
    }

    const QByteArray body = reply->readAll();
    qCDebug(lcHoneyFile) << logExcerpt(body);
    // A body that is not a JSON object gives an empty object here, whose "result" reads as false.
    const QJsonObject answer = QJsonDocument::fromJson(body).object();
    if (!answer.value(QLatin1String("result")).toBool()) {
        emit honeyNotify(QStringLiteral("settings"), QStringLiteral("error"), QString(), QString());
        setMoitorEnabled(false);
        return;
    }

    const QJsonObject data = answer.value(QLatin1String("data")).toObject();
    const bool detection = data.value(QLatin1String("default_ransomware_detection")).toBool();
    if (detection) {
        // The decoys are placed before monitoring is switched on at the end, so that the first
        // check does not run ahead of them.
        updateSyncFolderList(_pendingFolders, true);
        int delay = defaultUploadControlTime;
        const QJsonValue time = data.value(QLatin1String("default_upload_control_time"));
        // Not-a-number stands for a missing value or one of another type. Only whole numbers that
        // fit an int are taken: 30 gives 30, while 7.5 or the string "30" leaves the default of
        // 15.
        const double value = time.toDouble(std::nan(""));
        if (std::isfinite(value) && std::floor(value) == value && value >= std::numeric_limits<int>::min()
            && value <= std::numeric_limits<int>::max())
            delay = static_cast<int>(value);
        ConfigFile().setDelaySyncInterval(delay);
    } else {
        ConfigFile().setDelaySyncInterval(0);
    }
    setMoitorEnabled(detection);
}

// Called from the check on the worker thread, among others, and returns without waiting for the
// server. Without a usable login the report is dropped.
void HoneyFileHelper::actionNotify(const QString &type, const QString &msg)
{
    const QByteArray body = "{\"type\": " + jsonString(type) + ", \"msg\":" + jsonString(msg) + '}';
    // On the worker the request belongs to the relay, which lives there; elsewhere to the helper.
    QObject *owner = QThread::currentThread() == _monitor->thread() ? static_cast<QObject *>(_monitor) : this;
    QNetworkReply *reply = sendRequest("PUT", notifyUrl(), body, owner);
    if (!reply)
        return;
    qCInfo(lcHoneyFile) << "Reporting the honey-file fault to" << reply->url().toString(QUrl::RemoveUserInfo);
    // With the reply as context, the handler runs on the thread that sent the request and is
    // dropped if the reply is deleted first.
    connect(reply, &QNetworkReply::finished, reply, [this, reply] { notifyArrived(reply); });
}

// The answer is only logged: a report that fails is not repeated, and monitoring goes on.
void HoneyFileHelper::notifyArrived(QNetworkReply *reply)
{
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        qCDebug(lcHoneyFile) << "Failed to reach version check url: " << reply->errorString();
        return;
    }
    qCDebug(lcHoneyFile) << logExcerpt(reply->readAll());
}

} // namespace KZM
