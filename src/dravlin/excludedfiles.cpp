/*
 * Decides which files and folders are left out of the sync. The registered list files are parsed
 * by reloadExcludeFiles() into a new pattern set, which replaces the old one in a single step
 * under the lock. Both entry points, traversalMatch() for the sync core and isExcluded() for full
 * paths, end in matchRelative(), which takes shared pointers to the current rules under the read
 * lock and matches without it. The fingerprint sums up the rules in effect, so that two states can
 * be compared.
 */
#include "excludedfiles.h"

#include "globset.h"
#include "utility.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QReadLocker>
#include <QRegularExpression>
#include <QWriteLocker>

Q_LOGGING_CATEGORY(lcExclude, "dravlin.exclude", QtInfoMsg)

namespace {

// Longest name most local file systems accept, in bytes.
constexpr int maxNameBytes = 255;

const char *const honeyListNames[] = { "sync-h-exclude.lst", "h-exclude.lst" };

// Names excluded whatever the lists say: the journal with its companions and set-aside copies, and the
// hidden temporary files of partial downloads (".<name>.~<hex>").
const QRegularExpression &builtinNames()
{
    // Matches for example kzjournal_0a1f.db-wal and .report.txt.~1f2a. The cheap test in
    // matchRelative() looks for the same beginnings, so a new form here needs a change there too.
    static const QRegularExpression re(QStringLiteral(
        "^(?:kzjournal_[0-9a-f]+\\.db(?:\\.corrupt-[0-9-]+)?(?:-wal|-shm|-journal|-lock|\\.ctmp)?"
        "|\\..+\\.~[0-9a-f]+)$"));
    return re;
}

} // namespace

// Not changed once it is in _patterns: a matcher may still be using a set that a reload has just
// replaced. The constructor installs an empty set, so the pointer is not null.
struct ExcludedFiles::Patterns
{
    // Names at any depth, and paths from the base; each for every entry and for folders only.
    GlobSet name { KZM::Utility::fsCasePreserving() };
    GlobSet folderName { KZM::Utility::fsCasePreserving() };
    GlobSet path { KZM::Utility::fsCasePreserving() };
    GlobSet folderPath { KZM::Utility::fsCasePreserving() };
    /// The patterns in effect, in a form that does not depend on the order or the files they came from.
    QByteArray digest;
};

ExcludedFiles::ExcludedFiles(const QString &localPath)
    : _localPath(localPath)
    , _patterns(std::make_shared<Patterns>())
{
}

ExcludedFiles::~ExcludedFiles() = default;

void ExcludedFiles::addExcludeFilePath(const QString &path)
{
    if (!_listPaths.contains(path))
        _listPaths.append(path);
}

// An unreadable list makes the result false, but the patterns of the readable ones still replace
// the old set. Paths added by addExcludeFilePath() take effect only here.
bool ExcludedFiles::reloadExcludeFiles()
{
    QStringList files;
    for (const QString &list : qAsConst(_listPaths)) {
        files.append(list);
        // Decoy files of the ransomware protection must never be uploaded.
        const QDir dir = QFileInfo(list).dir();
        for (const char *honey : honeyListNames) {
            const QString honeyList = dir.filePath(QLatin1String(honey));
            // A registered list may itself be one of these files; it is then not added twice, and
            // the next name is tried.
            if (QFileInfo(honeyList) != QFileInfo(list) && QFileInfo::exists(honeyList)) {
                files.append(honeyList);
                break;
            }
        }
    }

    bool allRead = true;
    auto patterns = std::make_shared<Patterns>();
    QStringList taken;
    for (const QString &fileName : qAsConst(files)) {
        QFile file(fileName);
        if (!file.open(QIODevice::ReadOnly)) {
            qCWarning(lcExclude) << "Could not read the exclude list" << fileName << file.errorString();
            allRead = false;
            continue;
        }
        while (!file.atEnd()) {
            QString line = QString::fromUtf8(file.readLine());
            while (line.endsWith(QLatin1Char('\n')) || line.endsWith(QLatin1Char('\r')))
                line.chop(1);
            if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
                continue;
            if (line.startsWith(QLatin1Char(']')))
                line.remove(0, 1);
            // Trailing slashes go before the test for a slash, so build/ is a folder name at any
            // depth, /build is the path build from the base, and docs/tmp/ is a folder path. A
            // lone slash ends up empty and is skipped.
            bool folderOnly = false;
            while (line.endsWith(QLatin1Char('/'))) {
                line.chop(1);
                folderOnly = true;
            }
            const bool anchored = line.contains(QLatin1Char('/'));
            while (line.startsWith(QLatin1Char('/')))
                line.remove(0, 1);
            if (line.isEmpty())
                continue;
            GlobSet &target = anchored ? (folderOnly ? patterns->folderPath : patterns->path)
                                       : (folderOnly ? patterns->folderName : patterns->name);
            QString problem;
            // The prefix keeps the four targets apart in the digest: build/ is noted as "nd build"
            // and build as "n  build". Rejected patterns do not count.
            if (target.add(line, &problem))
                taken.append(QLatin1String(anchored ? "p" : "n") + QLatin1String(folderOnly ? "d " : "  ") + line);
            else
                qCWarning(lcExclude) << "Skipping the unusable pattern" << line << "in" << fileName << ":" << problem;
        }
    }
    taken.sort();
    taken.removeDuplicates();
    patterns->digest = QCryptographicHash::hash(taken.join(QLatin1Char('\n')).toUtf8(), QCryptographicHash::Sha1);

    {
        QWriteLocker locker(&_lock);
        _patterns = std::move(patterns);
    }
    return allRead;
}

QByteArray ExcludedFiles::fingerprint() const
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    QStringList ownFolders;
    {
        QReadLocker locker(&_lock);
        hash.addData(_patterns->digest);
        if (_ownFolders)
            ownFolders = QStringList(_ownFolders->begin(), _ownFolders->end());
    }
    hash.addData(_excludeConflictFiles ? "conflicts out" : "conflicts in");
    // A set has no fixed order, so without sorting the same folders could give different
    // fingerprints. The line break before each keeps "ab", "c" apart from "a", "bc".
    ownFolders.sort();
    for (const QString &folder : qAsConst(ownFolders))
        hash.addData("\n" + folder.toUtf8());
    return hash.result().toHex();
}

void ExcludedFiles::setExcludeConflictFiles(bool exclude)
{
    _excludeConflictFiles = exclude;
}

// Replaces the whole set. Paths need the form matchRelative() gets, without a slash at either end,
// and the same case folding as its lookup.
void ExcludedFiles::setOwnFolders(const QStringList &relativePaths)
{
    auto folders = std::make_shared<QSet<QString>>();
    for (const QString &path : relativePaths)
        folders->insert(KZM::Utility::fsCasePreserving() ? path.toCaseFolded() : path);
    QWriteLocker locker(&_lock);
    _hasOwnFolders = !folders->isEmpty();
    _ownFolders = std::move(folders);
}

// Judges this one entry, not the folders above it. The order of the tests decides the answer: a
// journal file that a list also names is reported as Internal, and a listed conflict file as
// ExcludedByList.
ExcludeKind ExcludedFiles::matchRelative(const QString &relativePath, bool isDirectory) const
{
    // A name of 85 units cannot exceed 255 bytes and is not converted. One of 128 Cyrillic letters
    // is, and its 256 bytes are too long.
    const QString name = relativePath.mid(relativePath.lastIndexOf(QLatin1Char('/')) + 1);
    // Asked for every entry of a tree: the costly tests only where they can answer yes (a UTF-16 unit takes
    // at most three bytes of UTF-8; the client's own names start with these).
    if (name.size() * 3 > maxNameBytes && name.toUtf8().size() > maxNameBytes)
        return ExcludeKind::NameTooLong;
    const bool maybeOwn = name.startsWith(QLatin1String("kzjournal_"))
        || (name.startsWith(QLatin1Char('.')) && name.contains(QLatin1String(".~")));
    if (maybeOwn && builtinNames().match(name).hasMatch())
        return ExcludeKind::Internal;

    std::shared_ptr<const Patterns> patterns;
    std::shared_ptr<const QSet<QString>> ownFolders;
    {
        QReadLocker locker(&_lock);
        patterns = _patterns;
        if (isDirectory && _hasOwnFolders)
            ownFolders = _ownFolders;
    }
    if (ownFolders && ownFolders->contains(KZM::Utility::fsCasePreserving() ? relativePath.toCaseFolded() : relativePath))
        return ExcludeKind::Internal;
    if (patterns->name.matches(name) || patterns->path.matches(relativePath)
        || (isDirectory && (patterns->folderName.matches(name) || patterns->folderPath.matches(relativePath))))
        return ExcludeKind::ExcludedByList;

    if (_excludeConflictFiles && KZM::Utility::isConflictFile(name))
        return ExcludeKind::ConflictFile;
    return ExcludeKind::NotExcluded;
}

ExcludeKind ExcludedFiles::traversalMatch(const QByteArray &relativePath, ItemType type) const
{
    return matchRelative(KZM::Utility::fromUtf8Exact(relativePath), type == ItemTypeDirectory);
}

// The function holds a plain pointer to this object, which must outlive it.
ExcludedFiles::TraversalMatchFun ExcludedFiles::trelkTraversalMatchFun() const
{
    return [this](const QByteArray &relativePath, ItemType type) { return traversalMatch(relativePath, type); };
}

// A path outside the base, or the base itself, is not excluded. The slash added to the base keeps
// /data/sync2 from counting as inside /data/sync. For a/b.txt the loop checks a as a folder, then
// a/b.txt.
bool ExcludedFiles::isExcluded(const QString &filePath, const QString &basePath, bool excludeHidden) const
{
    QString base = basePath;
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    const Qt::CaseSensitivity cs = KZM::Utility::fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive;
    if (!filePath.startsWith(base, cs))
        return false;

    QString relative = filePath.mid(base.size());
    bool isDirectory = false;
    // A trailing slash marks a folder without asking the disk, which also works for one that no
    // longer exists; without it a missing path counts as a file.
    if (relative.endsWith(QLatin1Char('/'))) {
        isDirectory = true;
        while (relative.endsWith(QLatin1Char('/')))
            relative.chop(1);
    } else {
        isDirectory = QFileInfo(filePath).isDir();
    }

    // Every folder on the way down is checked as the sync core would have checked it.
    const QStringList parts = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString prefix;
    for (int i = 0; i < parts.size(); ++i) {
        const QString &part = parts.at(i);
        prefix += (i ? QStringLiteral("/") : QString()) + part;
        if (excludeHidden && part.startsWith(QLatin1Char('.')))
            return true;
        const bool folder = i < parts.size() - 1 || isDirectory;
        if (matchRelative(prefix, folder) != ExcludeKind::NotExcluded)
            return true;
    }
    return false;
}
