/*
 * Checks what Capabilities answers for given server JSON, and how two environment variables change
 * two of those answers. Table rows name an accessor by string; a lookup map turns that name into a
 * call, so one test body serves the whole table. The override rows take another path: the test
 * starts its own executable with --probe, and main then prints the two answers on one line instead
 * of running tests. Both paths build their input map with the same JSON helper.
 */
#include "capabilities.h"

#include <QJsonDocument>
#include <QProcess>
#include <QtTest>

#include <functional>

using namespace KZM;

namespace {

// Yields an empty map both for "{}" and for text that does not parse, since a null document
// converts to an invalid variant. Callers that must tell the two apart have to check for it, as
// testAccessor does.
QVariantMap parseCaps(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).toVariant().toMap();
}

using Accessor = std::function<QVariant(const Capabilities &)>;

// Maps the accessor names used in the tables to calls on a Capabilities object. Wrapping each
// result in a QVariant lets bools, ints, strings and byte arrays share one "expected" column. A
// new accessor needs an entry here before a row can name it.
const QMap<QString, Accessor> &accessors()
{
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const QMap<QString, Accessor> map = {
        { "isValid", [](const Capabilities &c) { return QVariant(c.isValid()); } },
        { "shareAPI", [](const Capabilities &c) { return QVariant(c.shareAPI()); } },
        { "sharePublicLink", [](const Capabilities &c) { return QVariant(c.sharePublicLink()); } },
        { "sharePublicLinkAllowUpload", [](const Capabilities &c) { return QVariant(c.sharePublicLinkAllowUpload()); } },
        { "sharePublicLinkSupportsUploadOnly",
            [](const Capabilities &c) { return QVariant(c.sharePublicLinkSupportsUploadOnly()); } },
        { "sharePublicLinkEnforcePassword",
            [](const Capabilities &c) { return QVariant(c.sharePublicLinkEnforcePassword()); } },
        { "sharePublicLinkEnforceExpireDate",
            [](const Capabilities &c) { return QVariant(c.sharePublicLinkEnforceExpireDate()); } },
        { "sharePublicLinkExpireDateDays", [](const Capabilities &c) { return QVariant(c.sharePublicLinkExpireDateDays()); } },
        { "sharePublicLinkMultiple", [](const Capabilities &c) { return QVariant(c.sharePublicLinkMultiple()); } },
        { "shareResharing", [](const Capabilities &c) { return QVariant(c.shareResharing()); } },
        { "clientSideEncryptionAvaliable", [](const Capabilities &c) { return QVariant(c.clientSideEncryptionAvaliable()); } },
        { "notificationsAvailable", [](const Capabilities &c) { return QVariant(c.notificationsAvailable()); } },
        { "hasActivities", [](const Capabilities &c) { return QVariant(c.hasActivities()); } },
        { "supportedChecksumTypes",
            [](const Capabilities &c) { return QVariant(QByteArrayList(c.supportedChecksumTypes()).join(',')); } },
        { "uploadChecksumType", [](const Capabilities &c) { return QVariant(c.uploadChecksumType()); } },
        { "chunkingNg", [](const Capabilities &c) { return QVariant(c.chunkingNg()); } },
        { "chunkingParallelUploadDisabled",
            [](const Capabilities &c) { return QVariant(c.chunkingParallelUploadDisabled()); } },
        { "privateLinkPropertyAvailable", [](const Capabilities &c) { return QVariant(c.privateLinkPropertyAvailable()); } },
        { "httpErrorCodesThatResetFailingChunkedUploads",
            [](const Capabilities &c) {
                // The codes are flattened to text so they can be compared as one value: [500,503]
                // becomes "500,503", and an empty list becomes an empty string, which compares
                // equal to the QString() in the defaults.
                QStringList codes;
                for (int code : c.httpErrorCodesThatResetFailingChunkedUploads())
                    codes.append(QString::number(code));
                return QVariant(codes.join(QLatin1Char(',')));
            } },
        { "invalidFilenameRegex", [](const Capabilities &c) { return QVariant(c.invalidFilenameRegex()); } },
        { "uploadConflictFiles", [](const Capabilities &c) { return QVariant(c.uploadConflictFiles()); } },
    };
    return map;
}

// Both the startup check and the child environment setup loop over this list. An override left out
// of it could leak from the caller's shell into the results.
const char *const overrideVariables[] = { "KESTRUM_CHUNKING_NG", "KESTRUM_UPLOAD_CONFLICT_FILES" };

} // namespace

// Qt Test runs the private slots as tests, feeding each one the rows from the slot of the same
// name with the _data suffix. Q_OBJECT in a .cpp file is why the generated .moc is included at the
// end.
class TestCapabilities : public QObject
{
    Q_OBJECT

private slots:
    // Runs before the other slots, and a failure here stops them from running. A variable that is
    // set but empty also counts as set. The failure message is the name of the variable.
    void initTestCase()
    {
        // The table below describes the server alone; the overrides have their own test in a fresh process.
        for (const char *name : overrideVariables)
            QVERIFY2(!qEnvironmentVariableIsSet(name), name);
    }

    void testAccessor_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("accessor");
        QTest::addColumn<QVariant>("expected");

        // An empty map gives every default.
        const QList<QPair<QString, QVariant>> emptyDefaults = {
            { "isValid", false }, { "shareAPI", true }, { "sharePublicLink", true },
            { "sharePublicLinkAllowUpload", false }, { "sharePublicLinkSupportsUploadOnly", false },
            { "sharePublicLinkEnforcePassword", false }, { "sharePublicLinkEnforceExpireDate", false },
            { "sharePublicLinkExpireDateDays", 0 }, { "sharePublicLinkMultiple", false }, { "shareResharing", false },
            { "clientSideEncryptionAvaliable", false }, { "notificationsAvailable", false }, { "hasActivities", false },
            { "supportedChecksumTypes", QByteArray() }, { "uploadChecksumType", QByteArray() }, { "chunkingNg", false },
            { "chunkingParallelUploadDisabled", false }, { "privateLinkPropertyAvailable", false },
            { "httpErrorCodesThatResetFailingChunkedUploads", QString() }, { "invalidFilenameRegex", QString() },
            { "uploadConflictFiles", false },
        };
        // One row per accessor, with the accessor name in the row title so that a wrong default
        // can be told from the log.
        for (const auto &row : emptyDefaults)
            QTest::addRow("empty map: %s", qPrintable(row.first)) << QByteArray("{}") << row.first << row.second;

        // Lets the rows below be written with plain literals; the conversions give the column
        // types declared above, which Qt Test requires to match exactly.
        const auto add = [](const char *name, const char *json, const char *accessor, const QVariant &expected) {
            QTest::newRow(name) << QByteArray(json) << QString::fromLatin1(accessor) << expected;
        };
        // This row and the next belong together: with the API off, a public entry gives false even
        // though it says enabled, while a missing public entry still gives true.
        add("public link off when the API is off", R"({"files_sharing":{"api_enabled":false,"public":{"enabled":true}}})",
            "sharePublicLink", false);
        add("public link on without a public entry", R"({"files_sharing":{"api_enabled":false}})", "sharePublicLink", true);
        add("public link on", R"({"files_sharing":{"public":{"enabled":true}}})", "sharePublicLink", true);
        // An empty public entry differs from a missing one: here the absent "enabled" counts as
        // false, whereas without the entry the answer is true.
        add("public link entry without enabled", R"({"files_sharing":{"public":{}}})", "sharePublicLink", false);
        add("share API off", R"({"files_sharing":{"api_enabled":false}})", "shareAPI", false);
        add("expire date days", R"({"files_sharing":{"public":{"expire_date":{"enforced":true,"days":7}}}})",
            "sharePublicLinkExpireDateDays", 7);
        add("expire date enforced", R"({"files_sharing":{"public":{"expire_date":{"enforced":true,"days":7}}}})",
            "sharePublicLinkEnforceExpireDate", true);
        add("password enforced", R"({"files_sharing":{"public":{"password":{"enforced":true}}}})",
            "sharePublicLinkEnforcePassword", true);
        add("resharing", R"({"files_sharing":{"resharing":true}})", "shareResharing", true);
        add("map with anything is valid", R"({"activity":{}})", "isValid", true);
        // Without a preferred type the first in the list is expected, so the order in the JSON
        // matters: MD5 here, not SHA1.
        add("checksums: first supported", R"({"checksums":{"supportedTypes":["MD5","SHA1"]}})", "uploadChecksumType",
            QByteArray("MD5"));
        add("checksums: preferred wins", R"({"checksums":{"supportedTypes":["MD5","SHA1"],"preferredUploadType":"SHA1"}})",
            "uploadChecksumType", QByteArray("SHA1"));
        add("checksums: supported list", R"({"checksums":{"supportedTypes":["MD5","SHA1"]}})", "supportedChecksumTypes",
            QByteArray("MD5,SHA1"));
        add("notifications with endpoints", R"({"notifications":{"ocs-endpoints":[]}})", "notificationsAvailable", true);
        add("notifications without endpoints", R"({"notifications":{}})", "notificationsAvailable", false);
        add("e2e without enabled", R"({"end-to-end-encryption":{}})", "clientSideEncryptionAvaliable", false);
        add("e2e enabled", R"({"end-to-end-encryption":{"enabled":true}})", "clientSideEncryptionAvaliable", true);
        // The value is false on purpose: the presence of the key decides, not what it holds.
        add("activity present", R"({"activity":false})", "hasActivities", true);
        add("chunking 1.0", R"({"dav":{"chunking":"1.0"}})", "chunkingNg", true);
        add("chunking 1.1", R"({"dav":{"chunking":"1.1"}})", "chunkingNg", true);
        add("chunking 2.0", R"({"dav":{"chunking":"2.0"}})", "chunkingNg", true);
        // Versions are expected to compare as text, not as numbers. "10" and "1.0" share the "1",
        // then '0' (0x30) is greater than '.' (0x2E), so "10" passes.
        add("chunking 10 sorts after 1.0", R"({"dav":{"chunking":"10"}})", "chunkingNg", true);
        add("chunking 0.9", R"({"dav":{"chunking":"0.9"}})", "chunkingNg", false);
        // "1" is a prefix of "1.0", and the shorter text sorts first, so it falls below the
        // threshold although the numbers are equal.
        add("chunking 1 sorts before 1.0", R"({"dav":{"chunking":"1"}})", "chunkingNg", false);
        add("parallel chunks disabled", R"({"dav":{"chunkingParallelUploadDisabled":true}})",
            "chunkingParallelUploadDisabled", true);
        add("reset codes", R"({"dav":{"httpErrorCodesThatResetFailingChunkedUploads":[500,503]}})",
            "httpErrorCodesThatResetFailingChunkedUploads", QString("500,503"));
        // The raw literal leaves the JSON parser to undo the double backslash, while the compiler
        // undoes it in the expected string. Both end up as a backslash followed by a colon.
        add("invalid name pattern", R"({"dav":{"invalidFilenameRegex":"\\:"}})", "invalidFilenameRegex", QString("\\:"));
        add("private links", R"({"files":{"privateLinks":true}})", "privateLinkPropertyAvailable", true);
        add("server uploads conflict files", R"({"uploadConflictFiles":true})", "uploadConflictFiles", true);
        add("key names are case-sensitive", R"({"Files_Sharing":{"api_enabled":false}})", "shareAPI", true);
    }

    void testAccessor()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, accessor);
        QFETCH(QVariant, expected);

        const QVariantMap map = parseCaps(json);
        // A typo in a row would otherwise parse to an empty map and could pass by matching a
        // default.
        QVERIFY2(json == "{}" || !map.isEmpty(), "bad JSON in the table");
        // Must come before the call: value() on an unknown name returns an empty std::function,
        // and calling that throws.
        QVERIFY(accessors().contains(accessor));
        QCOMPARE(accessors().value(accessor)(Capabilities(map)), expected);
    }

    // The overrides are read once per process, so each row runs in a fresh child process.
    void testEnvironmentOverride_data()
    {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("chunkingNg");
        QTest::addColumn<bool>("uploadConflictFiles");

        QTest::newRow("chunking forced on without dav entry") << QByteArray("KESTRUM_CHUNKING_NG") << QByteArray("1")
                                                              << QByteArray("{}") << true << false;
        QTest::newRow("chunking forced off") << QByteArray("KESTRUM_CHUNKING_NG") << QByteArray("0")
                                             << QByteArray(R"({"dav":{"chunking":"1.0"}})") << false << false;
        // This variable ignores a word that is not a number, so the server's "1.0" still decides.
        // The conflict files variable treats such a word differently, as the "yes" row shows.
        QTest::newRow("chunking word true has no effect") << QByteArray("KESTRUM_CHUNKING_NG") << QByteArray("true")
                                                          << QByteArray(R"({"dav":{"chunking":"1.0"}})") << true << false;
        QTest::newRow("chunking empty has no effect") << QByteArray("KESTRUM_CHUNKING_NG") << QByteArray("")
                                                      << QByteArray("{}") << false << false;
        // Any non-empty value is meant to replace the server's answer here, and "yes" reads as the
        // number zero, so the server's true becomes false.
        QTest::newRow("conflict files: word yes means no") << QByteArray("KESTRUM_UPLOAD_CONFLICT_FILES")
                                                          << QByteArray("yes")
                                                          << QByteArray(R"({"uploadConflictFiles":true})") << false
                                                          << false;
        QTest::newRow("conflict files: 2 means yes") << QByteArray("KESTRUM_UPLOAD_CONFLICT_FILES") << QByteArray("2")
                                                     << QByteArray("{}") << false << true;
        // Tells prefix-aware parsing from plain decimal: 0x10 is 16 and so means yes, while a
        // decimal-only reading would fail and give no.
        QTest::newRow("conflict files: hex") << QByteArray("KESTRUM_UPLOAD_CONFLICT_FILES") << QByteArray("0x10")
                                             << QByteArray("{}") << false << true;
        QTest::newRow("conflict files: 0 means no") << QByteArray("KESTRUM_UPLOAD_CONFLICT_FILES") << QByteArray("0")
                                                    << QByteArray(R"({"uploadConflictFiles":true})") << false << false;
        // Empty counts as not set, unlike "yes" or "0", so the server's true survives.
        QTest::newRow("conflict files: empty falls back to server")
            << QByteArray("KESTRUM_UPLOAD_CONFLICT_FILES") << QByteArray("") << QByteArray(R"({"uploadConflictFiles":true})")
            << false << true;
    }

    void testEnvironmentOverride()
    {
        QFETCH(QByteArray, variable);
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, json);
        QFETCH(bool, chunkingNg);
        QFETCH(bool, uploadConflictFiles);

        // Starts from the full system environment so the child keeps what it needs to load, then
        // clears both overrides so that only the row's variable is set.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : overrideVariables)
            env.remove(QString::fromLatin1(name));
        env.insert(QString::fromLatin1(variable), QString::fromLatin1(value));

        QProcess probe;
        probe.setProcessEnvironment(env);
        probe.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--probe"), QString::fromUtf8(json) });
        // False on a failed start as well as after 30 seconds. If the test returns here, the
        // QProcess destructor kills a child that is still running.
        QVERIFY(probe.waitForFinished(30000));
        QCOMPARE(probe.exitCode(), 0);
        // Must match the printf format in main character for character; trimming the output
        // removes only the line ending.
        const QByteArray expected = QByteArray("chunkingNg=") + (chunkingNg ? "1" : "0") + " uploadConflictFiles="
            + (uploadConflictFiles ? "1" : "0");
        QCOMPARE(probe.readAllStandardOutput().trimmed(), expected);
    }
};

// The probe branch comes before any Qt Test setup, so the child's standard output holds just the
// one line the parent compares. Other arguments go on to Qt Test as usual.
int main(int argc, char *argv[])
{
    // Child mode of testEnvironmentOverride: report the two overridable answers for the given capabilities.
    if (argc == 3 && qstrcmp(argv[1], "--probe") == 0) {
        const Capabilities caps(parseCaps(argv[2]));
        // Asked twice: the environment is read on the first call and kept.
        caps.chunkingNg();
        // The results of these first two calls are dropped; the printed values come from the
        // second calls, so the kept setting is what gets tested.
        caps.uploadConflictFiles();
        printf("chunkingNg=%d uploadConflictFiles=%d\n", int(caps.chunkingNg()), int(caps.uploadConflictFiles()));
        return 0;
    }
    // Has to exist before the tests run, because testEnvironmentOverride asks it for the path of
    // the executable to start.
    QCoreApplication app(argc, argv);
    TestCapabilities test;
    // The number of failed tests becomes the exit code, so zero means that all passed.
    return QTest::qExec(&test, argc, argv);
}

#include "testcapabilities.moc"
