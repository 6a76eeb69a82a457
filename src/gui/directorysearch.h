#pragma once

#include <QHash>
#include <QObject>
#include <QString>

#include <memory>

namespace KZM {

/**
 * Finds a directory by its identity on its disk (identityOf()) anywhere below a root directory, so that a
 * directory is still known after it was renamed or moved within that tree. Each walk runs on the thread pool,
 * one per root and identity at a time, and never follows a symbolic link. Main thread only; a walk still
 * running when the search is deleted is stopped and its result dropped.
 */
class DirectorySearch : public QObject
{
    Q_OBJECT
public:
    explicit DirectorySearch(QObject *parent = nullptr);
    ~DirectorySearch() override;

    /**
     * The identity of the directory at @p path (device and inode, as text), the same under any name it gets on
     * that disk; empty when @p path is no directory or a symbolic link.
     */
    static QString identityOf(const QString &path);

    /**
     * Where below @p root the directory with @p identity lies. True once a walk for them has ended: @p path then
     * holds its path ending in "/" (or is empty when the directory is not below @p root), and the result is
     * forgotten, so that the next call walks again. False while the walk runs; one is started when none is.
     * A result can be had only while walkEnded() is emitted; one not taken then is dropped.
     */
    bool lookUp(const QString &root, const QString &identity, QString *path);

signals:
    /** A walk has ended; its result is for lookUp() calls made before this signal returns. */
    void walkEnded();

private:
    Q_DISABLE_COPY(DirectorySearch)

    struct Walk;
    QHash<QString, std::shared_ptr<Walk>> _walks; // by root and identity
};

} // namespace KZM
