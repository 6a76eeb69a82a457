#include "childprocess.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace KZM {
namespace Test {

    void ChildProcess::setupChildProcess()
    {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The test may have died between fork and prctl.
        if (::getppid() == 1)
            ::_exit(1);
    }

} // namespace Test
} // namespace KZM
