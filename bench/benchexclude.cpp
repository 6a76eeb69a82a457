// Exclusion matcher speed: a user list of 10,000 patterns of the usual kinds checked against 100,000 paths
// the way the sync core checks each entry it meets, and a line of thousands of "*" against long names.

#include "excludedfiles.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTextStream>

#include <vector>

namespace {

constexpr int patternCount = 10000;
constexpr int pathCount = 100000;

// A tenth of each: extensions, whole names, name starts, folders only, paths from the base, paths with a
// star, character classes, question marks, a needed piece inside, and names with a star in the middle.
QByteArray userList()
{
    QByteArray list = "# many lines\n";
    for (int i = 0; i < patternCount; ++i) {
        const QByteArray n = QByteArray::number(i / 10);
        switch (i % 10) {
        case 0: list += "*.ext" + n; break;
        case 1: list += "name" + n + ".dat"; break;
        case 2: list += "tmp" + n + "_*"; break;
        case 3: list += "cache" + n + "/"; break;
        case 4: list += "/top" + n + "/build"; break;
        case 5: list += "top" + n + "/sub*/gen-*.o"; break;
        case 6: list += "report" + n + "[0-9].bak"; break;
        case 7: list += "draft" + n + ".v?"; break;
        case 8: list += "*~keep" + n + "~*"; break;
        case 9: list += "a" + n + "*z.log"; break;
        }
        list += '\n';
    }
    return list;
}

// Paths below 100 top folders, 10 sub-folders each; one in ten is of a kind some pattern excludes.
std::vector<QByteArray> paths()
{
    std::vector<QByteArray> result;
    result.reserve(pathCount);
    for (int i = 0; i < pathCount; ++i) {
        const QByteArray dir = "top" + QByteArray::number(i % 100) + "/sub" + QByteArray::number(i / 100 % 10);
        const QByteArray n = QByteArray::number(i % 1000);
        QByteArray name;
        switch (i % 10) {
        case 0: name = "file" + n + ".ext" + n; break;
        case 1: name = "name" + n + ".dat"; break;
        default: name = "document-" + QByteArray::number(i) + ".txt"; break;
        }
        result.push_back(dir + '/' + name);
    }
    return result;
}

struct Figures
{
    double loadMs = 0;
    double matchMs = 0;
    int excluded = 0;
};

Figures measure(const QString &listPath, const std::vector<QByteArray> &entries)
{
    Figures figures;
    ExcludedFiles excluded(QStringLiteral("/nowhere/"));
    excluded.addExcludeFilePath(listPath);
    QElapsedTimer timer;
    timer.start();
    excluded.reloadExcludeFiles();
    figures.loadMs = timer.nsecsElapsed() / 1e6;

    const auto match = excluded.trelkTraversalMatchFun();
    timer.restart();
    for (const QByteArray &path : entries)
        figures.excluded += match(path, ItemTypeFile) != ExcludeKind::NotExcluded;
    figures.matchMs = timer.nsecsElapsed() / 1e6;
    return figures;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("dravlin.*.info=false"));
    QTextStream out(stdout);

    QTemporaryDir dir;
    const QString listPath = dir.filePath(QStringLiteral("sync-exclude.lst"));
    QFile list(listPath);
    if (!list.open(QIODevice::WriteOnly) || list.write(userList()) < 0) {
        out << "could not write the exclude list" << Qt::endl;
        return 1;
    }
    list.close();

    const std::vector<QByteArray> entries = paths();
    const Figures figures = measure(listPath, entries);
    out << patternCount << " patterns: loaded in " << figures.loadMs << " ms" << Qt::endl;
    out << pathCount << " paths checked in " << figures.matchMs << " ms ("
        << qRound64(pathCount / (figures.matchMs / 1000)) << " paths/s), " << figures.excluded << " excluded"
        << Qt::endl;

    // One line of 5,000 "*" and an "x", against names of 250 characters that hold "x" but do not end in it.
    if (!list.open(QIODevice::WriteOnly) || list.write(QByteArray(5000, '*') + "x\n") < 0) {
        out << "could not write the exclude list" << Qt::endl;
        return 1;
    }
    list.close();
    std::vector<QByteArray> longNames(10000, QByteArray(249, 'x') + 'y');
    const Figures stars = measure(listPath, longNames);
    out << "5,000 stars: " << longNames.size() << " names of 250 characters checked in " << stars.matchMs << " ms, "
        << stars.excluded << " excluded" << Qt::endl;
    return figures.excluded > 0 && stars.excluded == 0 ? 0 : 1;
}
