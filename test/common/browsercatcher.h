#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

namespace KZM {
namespace Test {

    /**
     * Stands in for the desktop's web browser while it exists: QDesktopServices::openUrl() of http and https
     * addresses lands in urls() and urlOpened() instead of starting a browser. Not nestable.
     */
    class BrowserCatcher : public QObject
    {
        Q_OBJECT
    public:
        BrowserCatcher();
        ~BrowserCatcher() override;

        QList<QUrl> urls() const { return _urls; }

    public Q_SLOTS:
        void openUrl(const QUrl &url);

    Q_SIGNALS:
        void urlOpened(const QUrl &url);

    private:
        QList<QUrl> _urls;
    };

    /** True when QDesktopServices could start a real browser here (then a test of a failing browser skips). */
    bool desktopBrowserAvailable();

} // namespace Test
} // namespace KZM
