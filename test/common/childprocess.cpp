#include "childprocess.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace KZM {
namespace Test {

    ChildProcess::~ChildProcess()
    {
        // Ended before its temporary directory goes.
        if (state() != NotRunning) {
            kill();
            waitForFinished();
        }
    }

    void ChildProcess::useOwnTemporaryDirectory()
    {
        _tempDir = std::make_unique<QTemporaryDir>();
        QProcessEnvironment environment = processEnvironment();
        if (environment.isEmpty())
            environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TMPDIR"), _tempDir->path());
        setProcessEnvironment(environment);
    }

    void ChildProcess::setupChildProcess()
    {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The test may have died between fork and prctl.
        if (::getppid() == 1)
            ::_exit(1);
    }

} // namespace Test
} // namespace KZM
