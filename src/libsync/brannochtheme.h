#pragma once

#include "theme.h"

namespace KZM {

/** The product's own brand: a single account, its own help page and about text. */
class TALLOWMERESYNC_EXPORT BrannochTheme : public Theme
{
    Q_OBJECT
public:
    BrannochTheme();

    bool multiAccount() const override;
    QString helpUrl() const override;
    QPixmap wizardHeaderLogo() const override;
    QString about() const override;
    bool wizardHideExternalStorageConfirmationCheckbox() const override;

private:
    Q_DISABLE_COPY(BrannochTheme)
};

} // namespace KZM
