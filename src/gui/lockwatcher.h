#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

class TestLockWatcher;

namespace KZM {

/**
 * Remembers files the sync engine found locked by another process and polls them every 20 seconds; reports
 * each one once when it is free again, so that its folder can sync it without waiting for the next periodic
 * run. Owned by the folder manager. Main thread only.
 */
class LockWatcher : public QObject
{
    Q_OBJECT
public:
    explicit LockWatcher(QObject *parent = nullptr);

    /** Watches @p path (absolute) until it is no longer locked; a path already watched stays once. */
    void addFile(const QString &path);

    static constexpr int pollIntervalMs = 20 * 1000;

signals:
    /** @p path is no longer locked; it is not watched any more. */
    void fileUnlocked(const QString &path);

private slots:
    void checkFiles();

private:
    QSet<QString> _watchedPaths;
    QTimer _timer;

    friend class ::TestLockWatcher;
};

} // namespace KZM
