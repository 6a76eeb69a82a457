#pragma once

#include <QString>
#include <QVariant>

class QLabel;

namespace KZM {

/** Look shared by the setup wizard's pages and the re-login panels. */
namespace WizardCommon {

    /** Shows @p value (a picture, else rich text) in @p label; leaves the label as it was for an empty value. */
    void setupCustomMedia(const QVariant &value, QLabel *label);
    /** "<font color=...>%1</font>" in the theme's title colour and size; "%1" takes the title. */
    QString titleTemplate();
    /** The same in the subtitle size. */
    QString subTitleTemplate();
    /** Styles @p errorLabel as an error box and hides it, keeping its place. */
    void initErrorLabel(QLabel *errorLabel);

} // namespace WizardCommon
} // namespace KZM
