#pragma once

#include <QProcess>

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

    protected:
        void setupChildProcess() override;
    };

} // namespace Test
} // namespace KZM
