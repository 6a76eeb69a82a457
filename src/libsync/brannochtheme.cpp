/*
 * Answers the questions Theme asks about the brand with fixed values; the overrides keep no state,
 * so the order of calls does not matter.
 */
#include "brannochtheme.h"

#include "version.h"

namespace KZM {

namespace {
    // Link target and visible text of the about link; both must name the same host.
    const char makerSiteUrl[] = "https://www.brannoch.example";
    const char makerSiteHost[] = "www.brannoch.example";
}

BrannochTheme::BrannochTheme() = default;

bool BrannochTheme::multiAccount() const
{
    return false;
}

QString BrannochTheme::helpUrl() const
{
    return QStringLiteral("https://www.brannoch.example/help/tallowmere");
}

QPixmap BrannochTheme::wizardHeaderLogo() const
{
    return QPixmap(hidpiFileName(QStringLiteral(":/client/quillomar/theme/colored/wizard_logo.png")));
}

QString BrannochTheme::about() const
{
    // One arg() call fills %1 to %3 together.
    return tr("<p>Version %1. For more information please visit <a href='%2'>%3</a>.</p>")
        .arg(QStringLiteral(TALLOWMERE_VERSION_FULL), QLatin1String(makerSiteUrl), QLatin1String(makerSiteHost));
}

bool BrannochTheme::wizardHideExternalStorageConfirmationCheckbox() const
{
    return true;
}

} // namespace KZM
