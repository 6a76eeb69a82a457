/*
 * Exercises a cookie jar's disk format and the way an access manager feeds and uses such a jar.
 * The helpers build cookies for one fixed domain and hand-made file images, so reading can be
 * tested apart from writing. Files go into one temporary directory shared by the whole class, and
 * a test that restores from a file writes it first. The requests aim at port 1 of the loopback
 * address and are aborted after inspection, so no server is needed.
 */
#include "accessmanager.h"
#include "cookiejar.h"
#include "messagecapture.h"
#include "testhelpers.h"

#include <QDataStream>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace KZM;

namespace {

// Distinctive text, so that finding it in a log line can only mean that a cookie value got there.
const QByteArray secretValue = "s3cr3t-session-value";

// A negative expiresInSecs gives a cookie that has already expired. With session set, the number
// is ignored and no date is stored, which is what makes a QNetworkCookie a session cookie.
QNetworkCookie cookie(const QByteArray &name, const QByteArray &value, int expiresInSecs, bool session = false)
{
    QNetworkCookie c(name, value);
    c.setDomain(QStringLiteral("cloud.example"));
    c.setPath(QStringLiteral("/"));
    if (!session)
        c.setExpirationDate(QDateTime::currentDateTimeUtc().addSecs(expiresInSecs));
    return c;
}

// Builds a file image by hand. The count is passed apart from the entries so that a test can make
// the two disagree. QDataStream writes integers big-endian and puts a 32-bit length before each
// byte array: version 23 and count 1 with the entry "=;;" become 00000017 00000001 00000003
// 3d3b3b.
QByteArray cookieFile(quint32 version, const QList<QByteArray> &entries, quint32 count)
{
    QByteArray data;
    QDataStream stream(&data, QIODevice::WriteOnly);
    stream << version << count;
    for (const QByteArray &entry : entries)
        stream << entry;
    return data;
}

QStringList names(const QList<QNetworkCookie> &cookies)
{
    QStringList list;
    for (const QNetworkCookie &c : cookies)
        list.append(QString::fromLatin1(c.name()));
    return list;
}

} // namespace

class TestCookieJar : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _dir;

    QString path(const char *name) const { return _dir.filePath(QString::fromLatin1(name)); }

private slots:
    // When this fails, QtTest runs none of the other tests, so they may rely on the directory.
    void initTestCase() { QVERIFY(_dir.isValid()); }

    void testRoundTrip()
    {
        CookieJar jar;
        QNetworkCookie kept = cookie("kept", secretValue, 3600);
        // Both flags default to false, so the checks below prove that they were stored.
        kept.setSecure(true);
        kept.setHttpOnly(true);
        jar.setAllCookies({ cookie("session", "x", 0, true), kept, cookie("expired", "y", -10) });
        jar.save(path("roundtrip.db"));

        CookieJar restored;
        // Must be gone after restore(), which replaces the jar's content instead of adding to it.
        restored.setAllCookies({ cookie("earlier", "z", 3600) });
        restored.restore(path("roundtrip.db"));
        QCOMPARE(names(restored.allCookies()), QStringList { "kept" });
        const QNetworkCookie back = restored.allCookies().first();
        QCOMPARE(back.value(), secretValue);
        QCOMPARE(back.domain(), kept.domain());
        QCOMPARE(back.path(), kept.path());
        QVERIFY(back.isSecure());
        QVERIFY(back.isHttpOnly());
        // Compared in whole seconds because the raw cookie form has no milliseconds, while
        // currentDateTimeUtc() does.
        QCOMPARE(back.expirationDate().toSecsSinceEpoch(), kept.expirationDate().toSecsSinceEpoch());
    }

    // The stored count covers the cookies written, not those the jar was given: two go in here,
    // and the file says 0.
    void testOnlyUnexpiredPersistentCookiesAreWritten()
    {
        CookieJar jar;
        jar.setAllCookies({ cookie("session", "x", 0, true), cookie("expired", "y", -10) });
        jar.save(path("empty.db"));
        // Version 23 and a count of 0, big-endian, nothing else.
        QCOMPARE(KZM::Test::readFile(path("empty.db")), QByteArray::fromHex("0000001700000000"));
    }

    void testRestore_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("warns");

        const QByteArray good = cookie("good", "1", 3600).toRawForm();
        const QByteArray other = cookie("other", "2", 3600).toRawForm();
        QTest::newRow("version 23") << cookieFile(23, { good, other }, 2) << QStringList { "good", "other" } << false;
        QTest::newRow("version 22 restores nothing") << cookieFile(22, { good }, 1) << QStringList() << false;
        // The stated count is no promise: reading ends with the data and keeps the one entry
        // found, without counting as a parse failure.
        QTest::newRow("count beyond the entries") << cookieFile(23, { good }, 5) << QStringList { "good" } << false;
        // Nothing stands before the equals sign, so the entry has no name. It costs a warning, but
        // the entry after it must still be read.
        QTest::newRow("unparsable entry skipped") << cookieFile(23, { QByteArray("=;;"), other }, 2)
                                                  << QStringList { "other" } << true;
        QTest::newRow("expired entry dropped") << cookieFile(23, { cookie("old", "3", -60).toRawForm(), good }, 2)
                                               << QStringList { "good" } << false;
        // Three bytes are too few even for the four-byte version number.
        QTest::newRow("truncated file") << QByteArray::fromHex("000000") << QStringList() << false;
    }

    void testRestore()
    {
        QFETCH(QByteArray, contents);
        QFETCH(QStringList, expected);
        QFETCH(bool, warns);

        // Has to be set up before restore() runs. QtTest also records a failure if an announced
        // message never comes, so this demands the warning as well as hiding it.
        if (warns)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^CookieJar: Unable to parse saved cookie:"));
        QVERIFY(KZM::Test::writeFile(path("restore.db"), contents));
        CookieJar jar;
        // No row expects this cookie, so a wrong version or a truncated file has to leave the jar
        // empty, not unchanged.
        jar.setAllCookies({ cookie("earlier", "z", 3600) });
        jar.restore(path("restore.db"));
        QCOMPARE(names(jar.allCookies()), expected);
    }

    void testRestoreMissingFileEmptiesTheJar()
    {
        CookieJar jar;
        jar.setAllCookies({ cookie("earlier", "z", 3600) });
        jar.restore(path("does-not-exist.db"));
        QVERIFY(jar.allCookies().isEmpty());
    }

    void testFileIsPrivateAndReplacedAtomically()
    {
        const QString file = path("private.db");
        QVERIFY(KZM::Test::writeFile(file, "old contents"));
        // Starts from a file that others can read, to show that saving narrows the rights instead
        // of taking over those of the file it replaces.
        QVERIFY(::chmod(QFile::encodeName(file).constData(), 0644) == 0);
        // Listed while the target already exists, so a correct save leaves exactly the same set of
        // names.
        const QStringList before = QDir(_dir.path()).entryList(QDir::Files);

        CookieJar jar;
        jar.setAllCookies({ cookie("kept", secretValue, 3600) });
        jar.save(file);

        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
        // st_mode also holds the file type, so the mask keeps just the permission bits; 0600 is
        // read and write for the owner alone.
        QCOMPARE(int(st.st_mode & 0777), 0600);
        QCOMPARE(QDir(_dir.path()).entryList(QDir::Files), before); // no temporary file left behind
        CookieJar restored;
        restored.restore(file);
        QCOMPARE(names(restored.allCookies()), QStringList { "kept" });
    }

    void testSaveIntoMissingFolderKeepsNothingHalfWritten()
    {
        CookieJar jar;
        jar.setAllCookies({ cookie("kept", "1", 3600) });
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Cannot write the cookie file"));
        jar.save(path("missing/sub/cookies.db"));
        QVERIFY(!QFile::exists(path("missing/sub/cookies.db")));
    }

    // Expired cookies have to be gone as well as session cookies, so one of each surrounds the
    // cookie that stays.
    void testClearSessionCookies()
    {
        CookieJar jar;
        jar.setAllCookies({ cookie("session", "x", 0, true), cookie("kept", "1", 3600), cookie("expired", "y", -10) });
        jar.clearSessionCookies();
        QCOMPARE(names(jar.allCookies()), QStringList { "kept" });
    }

    void testAcceptedCookiesAreAnnounced()
    {
        CookieJar jar;
        QSignalSpy spy(&jar, &CookieJar::newCookiesForUrl);
        // The cookie names no domain, so it takes the host of the URL and is accepted.
        QVERIFY(jar.setCookiesFromUrl({ QNetworkCookie("a", "1") }, QUrl("https://cloud.example/x")));
        QCOMPARE(spy.count(), 1);
        // A cookie for another domain is refused and not announced.
        QNetworkCookie foreign("b", "2");
        foreign.setDomain(QStringLiteral("other.example"));
        QVERIFY(!jar.setCookiesFromUrl({ foreign }, QUrl("https://cloud.example/x")));
        QCOMPARE(spy.count(), 1);
    }

    void testRawCookieHeaderGoesIntoTheJar()
    {
        AccessManager manager;
        QNetworkRequest request(QUrl("http://127.0.0.1:1/x"));
        // Header names ignore case, hence the lower-case spelling. The value splits at the first
        // equals sign only: "a=b=c" is name "a" with value "b=c".
        request.setRawHeader("cookie", "a=b=c");
        // Declared after the manager and so destroyed before it; otherwise the manager would
        // delete the reply first, as its child, and the scoped pointer would delete it again.
        QScopedPointer<QNetworkReply> reply(manager.get(request));
        const QList<QNetworkCookie> cookies = manager.cookieJar()->cookiesForUrl(QUrl("http://127.0.0.1:1/x"));
        QCOMPARE(cookies.size(), 1);
        QCOMPARE(cookies.first().name(), QByteArray("a"));
        QCOMPARE(cookies.first().value(), QByteArray("b=c"));
        reply->abort();
    }

    void testHttp2AllowedOnlyOverHttps_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("https") << QUrl("https://127.0.0.1:1/x") << true;
        QTest::newRow("http") << QUrl("http://127.0.0.1:1/x") << false;
    }

    void testHttp2AllowedOnlyOverHttps()
    {
        QFETCH(QUrl, url);
        QFETCH(bool, allowed);
        AccessManager manager;
        QScopedPointer<QNetworkReply> reply(manager.get(QNetworkRequest(url)));
        // Read from the reply because the manager can only alter its own copy of the request. An
        // unset attribute also reads as false.
        QCOMPARE(reply->request().attribute(QNetworkRequest::Http2AllowedAttribute).toBool(), allowed);
        reply->abort();
    }

    void testCookieValuesNeverReachTheLog()
    {
        // Switches the categories' debug output on, so that the search below covers the most
        // talkative case.
        QLoggingCategory::setFilterRules(QStringLiteral("corbelle.sync.*=true"));
        QStringList lines;
        {
            KZM::Test::MessageCapture capture;
            AccessManager manager;
            QNetworkRequest request(QUrl("http://127.0.0.1:1/x"));
            request.setRawHeader("Cookie", "token=" + secretValue);
            QScopedPointer<QNetworkReply> reply(manager.get(request));
            auto jar = qobject_cast<CookieJar *>(manager.cookieJar());
            QVERIFY(jar);
            // Called for what it may log; the result is not needed.
            jar->cookiesForUrl(QUrl("http://127.0.0.1:1/x"));
            // An entry without a name that carries the secret: the parse warning must appear
            // without quoting it.
            QVERIFY(KZM::Test::writeFile(path("bad.db"), cookieFile(23, { "=;" + secretValue }, 1)));
            jar->restore(path("bad.db"));
            reply->abort();
            for (const auto &message : capture.messages())
                lines.append(message.text);
        }
        QLoggingCategory::setFilterRules(QString());

        // These two checks keep the search from passing on an empty log: both the failed restore
        // and the request must have left a line.
        QVERIFY(!lines.filter(QStringLiteral("Unable to parse saved cookie")).isEmpty());
        QVERIFY(!lines.filter(QStringLiteral("X-Request-ID")).isEmpty());
        for (const QString &line : qAsConst(lines))
            QVERIFY2(!line.contains(QString::fromLatin1(secretValue)), qPrintable(line));
    }
};

// A core application is enough, since the tests need an event loop but no display.
QTEST_GUILESS_MAIN(TestCookieJar)
#include "testcookiejar.moc"
