#pragma once

#include "accountstate.h"
#include "devserver.h"
#include "steadyclock.h"

#include <QString>
#include <QTemporaryDir>

#include <chrono>

namespace KZM {
namespace Test {

    /**
     * The process-wide places the folder layer writes to, made private for one test program: the settings
     * directory (with the system exclude list installed as the user's), the data directory of the sync-run
     * logs, the home directory and the runtime directory (where the file-manager channel listens). Make one
     * before anything reads the settings.
     */
    class FolderTestEnvironment
    {
    public:
        FolderTestEnvironment();
        Q_DISABLE_COPY(FolderTestEnvironment)

        bool isValid() const { return _valid; }
        /** @p relative below a scratch directory of this environment. */
        QString path(const QString &relative) const;
        QString configDir() const;
        /** Forgets every setting, keeping the exclude list. */
        void clearSettings();

    private:
        QTemporaryDir _tmp;
        bool _valid = false;
    };

    /** A clock that moves only when a test moves it. */
    class ManualClock
    {
    public:
        std::chrono::milliseconds now { 1000 * 1000 };
        SteadyClock clock()
        {
            return [this] { return now; };
        }
        void advance(std::chrono::milliseconds by) { now += by; }
    };

    /** An account of @p server for @p user (the server's first user when empty) with ready password credentials. */
    AccountPtr folderAccount(const DevServer &server, const QString &user = QString(), const QString &password = QString());

    /** Writes @p data to @p path dated a minute back, older than a run's minimum upload age: the next run takes it. */
    bool writeOldFile(const QString &path, const QByteArray &data);

    /** Makes @p state connected (a real connection check against its server) and waits for it. */
    bool connectAccount(AccountState *state);

} // namespace Test
} // namespace KZM
