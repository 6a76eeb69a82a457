/*
 * Creates the labels and link buttons of a browser sign-in page and stacks them in one column. A
 * page calls setupUi first, which makes the widgets children of that page, and then retranslateUi,
 * which writes into them. The object keeps bare pointers and frees nothing, so deleting it leaves
 * the widgets to their parent.
 */
#pragma once

#include <QCommandLinkButton>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace KZM {

/** The widgets of the two browser sign-in pages, top to bottom. */
class BrowserCredsForm
{
public:
    QVBoxLayout *verticalLayout;
    QLabel *topLabel;
    QLabel *label;
    QLabel *errorLabel;
    QCommandLinkButton *openLinkButton;
    QCommandLinkButton *copyLinkButton;
    QLabel *bottomLabel;

    void setupUi(QWidget *page, const QString &objectName)
    {
        page->setObjectName(objectName);
        verticalLayout = new QVBoxLayout(page);
        topLabel = new QLabel(page);
        topLabel->setObjectName(QStringLiteral("topLabel"));
        topLabel->setTextFormat(Qt::RichText);
        topLabel->setAlignment(Qt::AlignCenter);
        topLabel->setWordWrap(true);
        label = new QLabel(page);
        label->setObjectName(QStringLiteral("label"));
        label->setWordWrap(true);
        errorLabel = new QLabel(page);
        errorLabel->setObjectName(QStringLiteral("errorLabel"));
        // Plain text keeps markup in an error message from being rendered, since
        // Flow2AuthCredsPage puts the flow's errorString() here.
        errorLabel->setTextFormat(Qt::PlainText);
        openLinkButton = new QCommandLinkButton(page);
        openLinkButton->setObjectName(QStringLiteral("openLinkButton"));
        copyLinkButton = new QCommandLinkButton(page);
        copyLinkButton->setObjectName(QStringLiteral("copyLinkButton"));
        QFont copyFont = copyLinkButton->font();
        copyFont.setBold(false);
        copyLinkButton->setFont(copyFont);
        bottomLabel = new QLabel(page);
        bottomLabel->setObjectName(QStringLiteral("bottomLabel"));
        bottomLabel->setTextFormat(Qt::RichText);
        verticalLayout->addWidget(topLabel);
        verticalLayout->addWidget(label);
        verticalLayout->addWidget(errorLabel);
        verticalLayout->addWidget(openLinkButton);
        verticalLayout->addWidget(copyLinkButton);
        // The stretch takes up spare height, which holds bottomLabel at the lower edge.
        verticalLayout->addStretch(1);
        verticalLayout->addWidget(bottomLabel);
    }

    // The page type is a parameter so that tr() runs in its translation context; the argument
    // itself just serves to deduce Page.
    template <typename Page>
    void retranslateUi(Page *)
    {
        label->setText(Page::tr("Please switch to your browser to proceed."));
        errorLabel->setText(Page::tr("An error occurred while connecting. Please try again."));
        openLinkButton->setText(Page::tr("Re-open Browser"));
        copyLinkButton->setText(Page::tr("Copy link"));
    }
};

} // namespace KZM
