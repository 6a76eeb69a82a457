#pragma once

#include <QProcess>
#include <QTemporaryDir>

#include <memory>

namespace KZM {
namespace Test {

    /**
     * A helper process (development server, proxy) that ends with the test. A test that crashes would
     * otherwise leave it running, holding the test runner's output pipe open so that the whole run hangs.
     */
    class ChildProcess : public QProcess
    {
    public:
        using QProcess::QProcess;
        ~ChildProcess() override;

        /**
         * The child's temporary files (TMPDIR) go to a directory of its own, removed with this object: a child
         * killed on purpose leaves them behind otherwise, in the machine's temporary directory for good.
         * Call before start(), after any other change to the process environment.
         */
        void useOwnTemporaryDirectory();

    protected:
        void setupChildProcess() override;

    private:
        std::unique_ptr<QTemporaryDir> _tempDir;
    };

} // namespace Test
} // namespace KZM
