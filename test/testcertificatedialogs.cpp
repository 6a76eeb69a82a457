/*
 * Drives both dialogs through the widgets, signals and getters that a user or a caller meets, with
 * no server involved. The certificate dialog's widgets are found by object name through child(),
 * the fields of the authentication dialog by their row in the form layout, so renaming or
 * reordering them breaks these tests. Each test builds its own dialog on the stack and no state
 * passes between tests. Browsing runs a nested modal dialog inside click(), so
 * whenFileDialogOpens() has to be armed before the click.
 */
#include "addcertificatedialog.h"
#include "authenticationdialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

using namespace KZM;

// The client-certificate and the user-and-password dialogs, driven as a user would.
namespace {

// Runs @p answer on the next modal file dialog as soon as it is open.
void whenFileDialogOpens(std::function<void(QFileDialog *)> answer)
{
    // The click that opens the file dialog does not return until that dialog closes, so the answer
    // has to come from an event handled meanwhile. The timer is on the heap because it outlives
    // this function.
    auto timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, answer] {
        auto dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        // The active modal widget may be null or the certificate dialog itself, which is modal
        // too. The cast gives null in both cases and the next tick looks again, 10 ms later.
        if (!dialog)
            return;
        // Stopped before the answer runs, so that it runs once only. deleteLater() instead of
        // delete, because this lambda and its captured answer belong to a connection of the timer
        // that is emitting right now.
        timer->stop();
        timer->deleteLater();
        answer(dialog);
    });
    timer->start();
}

// Searches all descendants and gives null unless both the name and the type T match. Callers use
// the result unchecked, so the name must exist in the form.
template <typename T>
T *child(QObject *parent, const char *name)
{
    return parent->findChild<T *>(QLatin1String(name));
}

} // namespace

class TestCertificateDialogs : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void testAddCertificateForm()
    {
        // Declared before the dialog so that it is destroyed after it. The other way round, the
        // parent would delete a child that lives on the stack.
        QWidget page;
        AddCertificateDialog dialog(&page);
        QCOMPARE(dialog.objectName(), QStringLiteral("KZM__AddCertificateDialog"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("SSL client certificate authentication"));
        QCOMPARE(dialog.windowModality(), Qt::ApplicationModal);
        QCOMPARE(dialog.size(), QSize(462, 188));
        QVERIFY(dialog.isHidden());
        QCOMPARE(child<QLabel>(&dialog, "labelErrorMessage")->text(),
            QStringLiteral("This server probably requires a SSL client certificate."));
        QCOMPARE(child<QLabel>(&dialog, "labelCertificateFile")->text(), QStringLiteral("Certificate & Key (pkcs12) :"));
        QCOMPARE(child<QLabel>(&dialog, "labelPWDCertificate")->text(), QStringLiteral("Certificate password :"));
        QCOMPARE(child<QPushButton>(&dialog, "pushButtonBrowseCertificate")->text(), QStringLiteral("Browse..."));
        QCOMPARE(child<QLineEdit>(&dialog, "lineEditPWDCertificate")->echoMode(), QLineEdit::Password);

        auto error = child<QLabel>(&dialog, "labelErrorCertif");
        QVERIFY(error->text().isEmpty());
        QVERIFY(error->wordWrap());
        // A palette holds one colour per group, so each group is checked: the same red with and
        // without window focus, grey when disabled.
        const QPalette palette = error->palette();
        QCOMPARE(palette.color(QPalette::Active, QPalette::Text), QColor(231, 23, 12));
        QCOMPARE(palette.color(QPalette::Inactive, QPalette::Text), QColor(231, 23, 12));
        QCOMPARE(palette.color(QPalette::Disabled, QPalette::Text), QColor(127, 127, 127));

        auto box = child<QDialogButtonBox>(&dialog, "buttonBox");
        QCOMPARE(box->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    }

    void testAddCertificateFieldsAndReinit()
    {
        AddCertificateDialog dialog;
        // The key events go straight to the line edit, so the dialog need not be shown yet. The
        // getters must give back the typed text unchanged, space and angle brackets included.
        QTest::keyClicks(child<QLineEdit>(&dialog, "lineEditCertificatePath"), QStringLiteral("/home/me/cert.p12"));
        QTest::keyClicks(child<QLineEdit>(&dialog, "lineEditPWDCertificate"), QStringLiteral("pass <word>"));
        QCOMPARE(dialog.getCertificatePath(), QStringLiteral("/home/me/cert.p12"));
        QCOMPARE(dialog.getCertificatePasswd(), QStringLiteral("pass <word>"));

        dialog.showErrorMessage(QStringLiteral("Could not load certificate. Maybe wrong password?"));
        auto error = child<QLabel>(&dialog, "labelErrorCertif");
        QCOMPARE(error->text(), QStringLiteral("Could not load certificate. Maybe wrong password?"));
        // isVisible() is true only while the window itself is shown, hence show() before the
        // check.
        dialog.show();
        QVERIFY(error->isVisible());
        // A null message clears the text but leaves the label shown.
        dialog.showErrorMessage(QString());
        QVERIFY(error->text().isEmpty());
        QVERIFY(error->isVisible());

        // Gives reinit() an error text to remove; both line edits still hold what was typed above.
        dialog.showErrorMessage(QStringLiteral("again"));
        dialog.reinit();
        QVERIFY(error->text().isEmpty());
        QVERIFY(dialog.getCertificatePath().isEmpty());
        QVERIFY(dialog.getCertificatePasswd().isEmpty());
    }

    void testAddCertificateButtons_data()
    {
        QTest::addColumn<bool>("ok");
        QTest::newRow("OK accepts") << true;
        QTest::newRow("Cancel rejects") << false;
    }

    void testAddCertificateButtons()
    {
        QFETCH(bool, ok);
        AddCertificateDialog dialog;
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        QSignalSpy rejected(&dialog, &QDialog::rejected);
        dialog.show();
        auto box = child<QDialogButtonBox>(&dialog, "buttonBox");
        box->button(ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
        // click() emits synchronously, so no event loop is needed. The OK row must count 1 and 0,
        // the Cancel row 0 and 1: one signal per button, never both.
        QCOMPARE(accepted.size(), ok ? 1 : 0);
        QCOMPARE(rejected.size(), ok ? 0 : 1);
        QVERIFY(dialog.isHidden());
    }

    // Browsing offers PKCS#12 files; a second browse that is cancelled empties the field again.
    void testBrowse()
    {
        // An empty file is enough, since the dialog only has to find a path that exists; its
        // content plays no part here.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("mine.p12"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();

        AddCertificateDialog dialog;
        dialog.show();
        QString title;
        QStringList filters;
        whenFileDialogOpens([&](QFileDialog *fileDialog) {
            title = fileDialog->windowTitle();
            filters = fileDialog->nameFilters();
            // selectFile() leaves the name field alone while it has the focus, which it takes once the window is active.
            if (QWidget *focused = fileDialog->focusWidget())
                focused->clearFocus();
            fileDialog->selectFile(path);
            // Called by name because QFileDialog::accept() is protected; reject(), used further
            // down, is public.
            QMetaObject::invokeMethod(fileDialog, "accept");
        });
        child<QPushButton>(&dialog, "pushButtonBrowseCertificate")->click();
        // click() has returned, so the answer has already run and filled the two captured locals.
        QCOMPARE(title, QStringLiteral("Select a certificate"));
        QCOMPARE(filters, QStringList{ QStringLiteral("Certificate files (*.p12 *.pfx)") });
        QCOMPARE(dialog.getCertificatePath(), path);

        whenFileDialogOpens([](QFileDialog *fileDialog) { fileDialog->reject(); });
        child<QPushButton>(&dialog, "pushButtonBrowseCertificate")->click();
        QVERIFY(dialog.getCertificatePath().isEmpty());
    }

    void testAuthenticationDialog()
    {
        AuthenticationDialog dialog(QStringLiteral("<b>Files</b> & more"), QStringLiteral("cloud.example"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Authentication Required"));
        // The prompt is found by how its text starts, as the form's own captions are labels as
        // well.
        const QList<QLabel *> labels = dialog.findChildren<QLabel *>();
        auto prompt = std::find_if(labels.begin(), labels.end(),
            [](QLabel *label) { return label->text().startsWith(QLatin1String("Enter username")); });
        QVERIFY(prompt != labels.end());
        QCOMPARE((*prompt)->text(), QStringLiteral("Enter username and password for '<b>Files</b> & more' at cloud.example."));
        // With automatic format detection the tags in the first argument would be rendered as bold
        // text instead of being shown as they came.
        QCOMPARE((*prompt)->textFormat(), Qt::PlainText);

        auto form = dialog.findChild<QFormLayout *>();
        QVERIFY(form);
        // text() keeps the ampersand that marks the keyboard shortcut, so it belongs to the
        // expected string.
        QCOMPARE(qobject_cast<QLabel *>(form->itemAt(0, QFormLayout::LabelRole)->widget())->text(), QStringLiteral("&User:"));
        QCOMPARE(qobject_cast<QLabel *>(form->itemAt(1, QFormLayout::LabelRole)->widget())->text(), QStringLiteral("&Password:"));
        auto user = qobject_cast<QLineEdit *>(form->itemAt(0, QFormLayout::FieldRole)->widget());
        auto password = qobject_cast<QLineEdit *>(form->itemAt(1, QFormLayout::FieldRole)->widget());
        // Either cast gives null if the row holds another kind of widget; this stops the test
        // before the pointers are used.
        QVERIFY(user && password);
        QCOMPARE(user->echoMode(), QLineEdit::Normal);
        QCOMPARE(password->echoMode(), QLineEdit::Password);

        QSignalSpy accepted(&dialog, &QDialog::accepted);
        dialog.show();
        QTest::keyClicks(user, QStringLiteral("alice"));
        QTest::keyClicks(password, QStringLiteral("s3cret"));
        dialog.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(accepted.size(), 1);
        // Accepting hides the dialog but does not destroy it, so the getters still return the
        // typed text.
        QCOMPARE(dialog.user(), QStringLiteral("alice"));
        QCOMPARE(dialog.password(), QStringLiteral("s3cret"));
    }
};

// Widgets need a QApplication, which this macro creates.
QTEST_MAIN(TestCertificateDialogs)
#include "testcertificatedialogs.moc"
