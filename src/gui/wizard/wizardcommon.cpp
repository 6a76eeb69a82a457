/*
 * Small helpers that give wizard pages a common look: they fill a label with a picture or text,
 * build title markup in the theme's colour and style error boxes. They keep no state of their own.
 */
#include "wizardcommon.h"

#include "theme.h"

#include <QLabel>
#include <QPixmap>

namespace KZM {
namespace WizardCommon {

    void setupCustomMedia(const QVariant &value, QLabel *label)
    {
        if (!label)
            return;

        // The picture is tried first; a value that holds none gives a null pixmap and falls
        // through to the text.
        const QPixmap pix = value.value<QPixmap>();
        if (!pix.isNull()) {
            label->setPixmap(pix);
            label->setAlignment(Qt::AlignTop | Qt::AlignRight);
            label->setVisible(true);
            return;
        }
        const QString str = value.toString();
        if (!str.isEmpty()) {
            label->setText(str);
            label->setTextFormat(Qt::RichText);
            label->setVisible(true);
            label->setOpenExternalLinks(true);
        }
    }

    QString titleTemplate()
    {
        // arg() applies to the first literal only. The "%1" in the second is appended afterwards
        // and so survives as the place for the title.
        return QStringLiteral("<font color=\"%1\" size=\"5\">").arg(Theme::instance()->wizardHeaderTitleColor().name())
            + QStringLiteral("%1</font>");
    }

    QString subTitleTemplate()
    {
        return QStringLiteral("<font color=\"%1\">").arg(Theme::instance()->wizardHeaderTitleColor().name())
            + QStringLiteral("%1</font>");
    }

    void initErrorLabel(QLabel *errorLabel)
    {
        errorLabel->setStyleSheet(QStringLiteral("border: 1px solid #eed3d7; border-radius: 5px; padding: 3px;"
                                                 "background-color: #f2dede; color: #b94a48;"));
        errorLabel->setWordWrap(true);
        QSizePolicy sizePolicy = errorLabel->sizePolicy();
        // A hidden label normally gives up its space; keeping it stops the page from jumping when
        // an error appears.
        sizePolicy.setRetainSizeWhenHidden(true);
        errorLabel->setSizePolicy(sizePolicy);
        errorLabel->setVisible(false);
    }

} // namespace WizardCommon
} // namespace KZM
