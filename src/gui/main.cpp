#include "theme.h"

#include <QApplication>
#include <QLabel>

#include <cstdio>
#include <cstring>

using namespace KZM;

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs(qUtf8Printable(Theme::instance()->versionSwitchOutput()), stdout);
            return 0;
        }
    }

    QApplication app(argc, argv);
    app.setApplicationName(Theme::instance()->appNameGUI());
    app.setApplicationDisplayName(Theme::instance()->appNameGUI());
    app.setApplicationVersion(Theme::instance()->version());

    QLabel window(Theme::instance()->about());
    window.setWindowTitle(Theme::instance()->appNameGUI());
    window.setMargin(24);
    window.show();
    return app.exec();
}
