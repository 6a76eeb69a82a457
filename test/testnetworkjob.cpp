/*
 * Runs network jobs against scripted replies, without any connection, and checks re-sending,
 * redirects, error texts and time-outs. A Fixture creates an account whose credentials hand out a
 * ScriptedManager; each request of a job then reaches createRequest(), which records it and
 * returns a FakeReply that finishes from the event loop. The jobs delete themselves when they are
 * done, so what they saw is kept in a JobOutcome that the tests read afterwards. The executable
 * also serves as its own child process for the test of the environment variable.
 */
#include "abstractnetworkjob.h"
#include "accessmanager.h"
#include "account.h"
#include "dummycredentials.h"
#include "recordingjob.h"

#include <QBuffer>
#include <QProcess>
#include <QtTest>

#include <algorithm>

using namespace KZM;
using KZM::Test::JobOutcome;
using KZM::Test::RecordingJob;

// Unit-level checks of the job base with scripted replies: what a loopback server cannot produce (HTTP/2
// re-send failures, requests that lost their verb) and the error-text rules over exact reply contents.
namespace {

// Describes one reply. The defaults give a plain 200 OK with an empty body that finishes on its
// own, so a test sets only what it needs to differ.
struct FakeResponse
{
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    // Has an effect only together with an error code; without one it is ignored.
    QString errorText;
    // Zero means that no status attribute is set at all, as when no HTTP answer came back.
    int status = 200;
    QByteArray reason = "OK";
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // An empty URL means no redirect.
    QUrl redirect;
    bool http2 = false;
    // The reply never finishes by itself; only abort() ends it, or its destruction.
    bool hang = false;
    // Removes the custom verb from the request that the reply gives back. The record in
    // ScriptedManager::sent still has it, because it is made from the request as it was sent.
    bool loseVerb = false;
};

// A reply served from memory: the constructor sets all headers and attributes at once, and the
// body is read from _body through the usual QIODevice calls.
class FakeReply : public QNetworkReply
{
public:
    FakeReply(QNetworkAccessManager::Operation op, QNetworkRequest request, const FakeResponse &response,
        QObject *parent)
        : QNetworkReply(parent)
        , _body(response.body)
    {
        // Must happen before setRequest(), as the job can only ask the reply for its request
        // afterwards. The request is taken by value so that this change stays in the reply.
        if (response.loseVerb)
            request.setAttribute(QNetworkRequest::CustomVerbAttribute, QVariant());
        setRequest(request);
        setUrl(request.url());
        setOperation(op);
        // Without an open device read() would fail and the body could not be fetched.
        open(QIODevice::ReadOnly);
        // Leaving the attribute out makes it an invalid variant, which is different from a status
        // of 0 that was really set.
        if (response.status)
            setAttribute(QNetworkRequest::HttpStatusCodeAttribute, response.status);
        setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, response.reason);
        setAttribute(QNetworkRequest::Http2WasUsedAttribute, response.http2);
        if (!response.redirect.isEmpty())
            setAttribute(QNetworkRequest::RedirectionTargetAttribute, response.redirect);
        for (const auto &header : response.headers)
            setRawHeader(header.first, header.second);
        // Only stores the error here; the signal follows in finish(), when the job has had time to
        // connect.
        if (response.error != QNetworkReply::NoError)
            setError(response.error, response.errorText);
        // Queued, so that finished() is not emitted before createRequest() has returned the reply
        // to its caller. With this reply as the context, the call is dropped if the reply is
        // destroyed first.
        if (!response.hang)
            QMetaObject::invokeMethod(this, [this] { finish(); }, Qt::QueuedConnection);
    }

    // Ends a hanging reply the way a cancelled transfer ends: the error is set first, so that
    // finish() also emits errorOccurred().
    void abort() override
    {
        // A reply that is already finished keeps its result and emits nothing more.
        if (isFinished())
            return;
        setError(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
        finish();
    }

    // Adds what QIODevice has already buffered to what is left in _body. If all 10 bytes of a body
    // were pulled into the buffer and the caller took 4, this gives 0 + 6.
    qint64 bytesAvailable() const override { return _body.size() - _pos + QNetworkReply::bytesAvailable(); }

protected:
    // Copies the next part of the body and moves _pos forward. With nothing left it returns 0
    // while the reply is still running, meaning no data yet, and -1 once it is finished, meaning
    // the end.
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = qMin<qint64>(maxSize, _body.size() - _pos);
        if (n <= 0)
            return isFinished() ? -1 : 0;
        memcpy(data, _body.constData() + _pos, size_t(n));
        _pos += n;
        return n;
    }

private:
    // The flag is set before the signals so that slots see a finished reply, and errorOccurred()
    // comes before finished(), the order that QNetworkReply users expect.
    void finish()
    {
        setFinished(true);
        if (error() != QNetworkReply::NoError)
            emit errorOccurred(error());
        emit finished();
    }

    QByteArray _body;
    // Stays between 0 and the size of the body, since readData() never advances it by more than
    // what is left.
    qint64 _pos = 0;
};

// Answers each request with the next scripted response (the last one repeats) and records what was sent.
class ScriptedManager : public AccessManager
{
public:
    // One request as the manager received it. The body is read at that moment, so it shows whether
    // the device stood at its start.
    struct Sent
    {
        QByteArray verb;
        QUrl url;
        QByteArray body;
    };

    // To be filled before a job starts. With an empty script the index becomes -1 and value()
    // returns a default FakeResponse, a 200 OK.
    QList<FakeResponse> script;
    QList<Sent> sent;
    // The pointers turn null when the replies are destroyed, which is what
    // Fixture::allRepliesGone() checks.
    QList<QPointer<QNetworkReply>> replies;

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override
    {
        // Operations with a name of their own are looked up here; for the others, such as
        // PROPFIND, the fallback is the custom verb attribute of the request.
        static const QMap<Operation, QByteArray> names = { { HeadOperation, "HEAD" }, { GetOperation, "GET" },
            { PutOperation, "PUT" }, { PostOperation, "POST" }, { DeleteOperation, "DELETE" } };
        const QByteArray verb =
            names.value(op, request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray());
        // Reads the device to its end. A job that re-sends without rewinding would therefore show
        // an empty body the second time.
        sent.append({ verb, request.url(), outgoingData ? outgoingData->readAll() : QByteArray() });
        // Relies on the request having been appended already. With two responses, the first three
        // requests have sizes 1, 2 and 3 and get the indexes 0, 1 and 1.
        const FakeResponse response = script.value(qMin(sent.size(), script.size()) - 1);
        // The manager is the parent and would delete the reply in the end; the tests check that
        // the replies are gone earlier than that.
        auto reply = new FakeReply(op, request, response, this);
        replies.append(reply);
        return reply;
    }
};

// Gives the test access to the manager, which is created inside createQNAM() and not by the test.
class ScriptedCredentials : public DummyCredentials
{
public:
    explicit ScriptedCredentials(ScriptedManager **made) : _made(made) { }
    // Writes the new manager through the pointer and also returns it. The method can be const
    // because it changes only what _made points to, not _made itself. A second call would redirect
    // the pointer to the newer manager.
    QNetworkAccessManager *createQNAM() const override { return *_made = new ScriptedManager; }

private:
    ScriptedManager **_made;
};

// Its text appears word for word in the expected strings of testErrorTexts_data(), so the two have
// to change together.
const QUrl dirUrl(QStringLiteral("https://cloud.example/dir"));

// A body that cannot be rewound, like a pipe.
class SequentialBody : public QIODevice
{
public:
    // Opens itself, so a new instance can be handed to a job at once.
    explicit SequentialBody(const QByteArray &data) : _data(data) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return _data.size() + QIODevice::bytesAvailable(); }

protected:
    // Removes what it returns from _data, so bytes that were read once cannot be read again. This
    // is what makes a second sending impossible.
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = qMin<qint64>(maxSize, _data.size());
        memcpy(data, _data.constData(), size_t(n));
        _data.remove(0, int(n));
        // An empty read means the end here, as all the data was there from the beginning.
        return n ? n : -1;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray _data;
};

// The common setup of the tests. It must outlive the job, because the job writes its result into
// outcome.
struct Fixture
{
    // Set as a side effect of setCredentials() in the constructor; null before that.
    ScriptedManager *manager = nullptr;
    AccountPtr account;
    JobOutcome outcome;

    explicit Fixture(const QList<FakeResponse> &script)
    {
        account = Account::create();
        account->setUrl(QUrl(QStringLiteral("https://cloud.example/")));
        // The order matters: manager is filled when the account asks these credentials for a
        // network manager, and the next line already uses it.
        account->setCredentials(new ScriptedCredentials(&manager));
        manager->script = script;
    }

    // Also true when no request was sent at all, so it says something only after a job has run.
    bool allRepliesGone() const
    {
        return std::all_of(manager->replies.cbegin(), manager->replies.cend(),
            [](const QPointer<QNetworkReply> &r) { return r.isNull(); });
    }
};

// Has status 0 because the failure happens before any answer arrives. Passing false gives the same
// error without the HTTP/2 mark, to show that the error alone does not cause a re-send.
FakeResponse http2ResendFailure(bool http2 = true)
{
    FakeResponse response;
    response.error = QNetworkReply::ContentReSendError;
    response.errorText = QStringLiteral("Content re-send failed");
    response.status = 0;
    response.http2 = http2;
    return response;
}

// Sets no error, whatever the status is: a test that needs a failed reply has to set the error
// itself.
FakeResponse answer(int status, const QByteArray &reason)
{
    FakeResponse response;
    response.status = status;
    response.reason = reason;
    return response;
}

// A 301 without an error: the job learns of the redirect from the target attribute.
FakeResponse redirectTo(const QString &target)
{
    FakeResponse response = answer(301, "Moved Permanently");
    response.redirect = QUrl(target);
    return response;
}

// Returns a device that can be rewound, one that cannot, or null for a request without a body
// ("none"). The caller passes the device on to a job and does not delete it.
QIODevice *makeBody(const QString &kind, const QByteArray &payload)
{
    if (kind == QLatin1String("sequential"))
        return new SequentialBody(payload);
    if (kind != QLatin1String("buffer"))
        return nullptr;
    // The data must be set before opening, as QBuffer refuses setData() on an open device.
    auto buffer = new QBuffer;
    buffer->setData(payload);
    buffer->open(QIODevice::ReadOnly);
    return buffer;
}

} // namespace

// The tests share a pattern: the job is held in a QPointer, started, and awaited until the pointer
// is null. After that only the fixture may be used.
class TestNetworkJob : public QObject
{
    Q_OBJECT

private slots:
    // The failures column is the number of failing replies before the script answers 207; 100
    // stands for more than a job will ever ask for. The expected number of requests is the first
    // one plus the re-sends, of which at most five are made.
    void testHttp2Resend_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("bodyKind");
        QTest::addColumn<bool>("http2Used");
        QTest::addColumn<bool>("loseVerb");
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("expectedRequests");
        QTest::addColumn<QByteArray>("warning");

        // Three failures use up three requests, and the fourth gets the 207.
        QTest::newRow("buffer body re-sent until it works")
            << QByteArray("PROPFIND") << "buffer" << true << false << 3 << 4 << QByteArray();
        // The limit from its inner side: five failures are followed by the fifth re-send, which is
        // request six and succeeds.
        QTest::newRow("fifth re-send may still succeed")
            << QByteArray("PROPFIND") << "buffer" << true << false << 5 << 6 << QByteArray();
        // One failure more than the row before: request six fails as well, no seventh is sent, and
        // the error reaches the job's end with a warning.
        QTest::newRow("sixth failure reaches finished")
            << QByteArray("PROPFIND") << "buffer" << true << false << 100 << 6
            << QByteArray("Not resending HTTP2 request, number of resends exhausted");
        // No body is not the same as an unsuitable body: there is nothing to rewind, so the
        // request is re-sent up to the limit.
        QTest::newRow("without body") << QByteArray("GET") << "none" << true << false << 100 << 6
                                      << QByteArray("Not resending HTTP2 request, number of resends exhausted");
        QTest::newRow("sequential body is not re-sent") << QByteArray("PUT") << "sequential" << true << false << 100 << 1
                                                        << QByteArray("Can't resend HTTP2 request, verb or body not suitable");
        // With the verb gone from the reply's request, the job cannot tell what it should send
        // again and gives up after one request.
        QTest::newRow("custom operation without verb") << QByteArray("REPORT") << "none" << true << true << 100 << 1
                                                       << QByteArray("Can't resend HTTP2 request, verb or body not suitable");
        // The body and verb would be suitable, but the re-send applies to HTTP/2 only. No warning
        // about re-sending is expected either.
        QTest::newRow("not over HTTP/2") << QByteArray("PROPFIND") << "buffer" << false << false << 100 << 1 << QByteArray();
    }

    void testHttp2Resend()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QString, bodyKind);
        QFETCH(bool, http2Used);
        QFETCH(bool, loseVerb);
        QFETCH(int, failures);
        QFETCH(int, expectedRequests);
        QFETCH(QByteArray, warning);

        // The same failure is repeated as often as the row asks, with a final 207 behind it. A job
        // that stops in time never sees that answer.
        FakeResponse failure = http2ResendFailure(http2Used);
        failure.loseVerb = loseVerb;
        QList<FakeResponse> script;
        for (int i = 0; i < failures; ++i)
            script.append(failure);
        script.append(answer(207, "Multi-Status"));
        Fixture fixture(script);

        const QByteArray payload = "<propfind/>";
        QPointer<RecordingJob> job = new RecordingJob(fixture.account, dirUrl, &fixture.outcome);
        job->verb = verb;
        job->body = makeBody(bodyKind, payload);
        // An expected message that does not appear fails the test, so this checks the warning as
        // well as hiding it. The text is escaped because it is meant literally and not as a
        // pattern.
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(warning)));
        // True when even the last request failed, for example 100 failures with 6 requests, but
        // not 5 failures with 6. Only then does the job end with an error and log it.
        if (failures >= expectedRequests)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^QNetworkReply::ContentReSendError"));
        job->start();

        QTRY_VERIFY(!job);
        QCOMPARE(fixture.manager->sent.size(), expectedRequests);
        // The first request and each re-send have to carry the same verb and the complete body.
        for (const auto &sent : qAsConst(fixture.manager->sent)) {
            QCOMPARE(sent.verb, verb);
            if (bodyKind != QLatin1String("none"))
                QCOMPARE(sent.body, payload); // rewound for each re-send
        }
        // The failures in between must stay hidden: finished is called once, however many requests
        // were made.
        QCOMPARE(fixture.outcome.finishedCalls, 1);
        const bool succeeded = failures < expectedRequests;
        QCOMPARE(fixture.outcome.error, succeeded ? QNetworkReply::NoError : QNetworkReply::ContentReSendError);
        // Replaced replies, and the last one with the job, are destroyed (with the body parented to them).
        QTRY_VERIFY(fixture.allRepliesGone());
    }

    // Redirect rules a real server cannot trigger (sequential body, lost verb) and the receiver's veto.
    void testRedirectRefusals_data()
    {
        // The number of signals tells two refusals apart: with 0 the job refused before announcing
        // the redirect, with 1 it announced it and the receiver said no.
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("bodyKind");
        QTest::addColumn<bool>("loseVerb");
        QTest::addColumn<bool>("vetoInReceiver");
        QTest::addColumn<int>("expectedRequests");
        QTest::addColumn<int>("redirectedSignals");
        QTest::addColumn<QByteArray>("warning");

        QTest::newRow("sequential body") << QByteArray("PUT") << "sequential" << false << false << 1 << 0
                                         << QByteArray("cannot redirect request with sequential body");
        QTest::newRow("lost verb") << QByteArray("REPORT") << "none" << true << false << 1 << 0
                                   << QByteArray("cannot redirect request: could not detect original verb");
        // The request itself could be repeated without trouble, so the single request and the
        // missing warning come from the receiver's choice alone.
        QTest::newRow("receiver turns redirects off") << QByteArray("GET") << "none" << false << true << 1 << 1 << QByteArray();
        QTest::newRow("buffer body follows, rewound") << QByteArray("PUT") << "buffer" << false << false << 2 << 1
                                                      << QByteArray();
    }

    void testRedirectRefusals()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QString, bodyKind);
        QFETCH(bool, loseVerb);
        QFETCH(bool, vetoInReceiver);
        QFETCH(int, expectedRequests);
        QFETCH(int, redirectedSignals);
        QFETCH(QByteArray, warning);

        // The second response is served only if the redirect is followed, so the final status
        // tells which way it went: 301 for a refusal, 200 otherwise.
        FakeResponse redirect = redirectTo(QStringLiteral("https://cloud.example/elsewhere"));
        redirect.loseVerb = loseVerb;
        Fixture fixture({ redirect, answer(200, "OK") });
        QPointer<RecordingJob> job = new RecordingJob(fixture.account, dirUrl, &fixture.outcome);
        job->verb = verb;
        job->body = makeBody(bodyKind, "payload");
        // Has to be connected before the start. The spy keeps its count after the job is gone,
        // which is why it can be read below.
        QSignalSpy redirected(job.data(), &AbstractNetworkJob::redirected);
        // The job is both sender and context, so the slot runs directly inside the emit, and the
        // setting is changed before the job goes on with the redirect.
        if (vetoInReceiver)
            connect(job.data(), &AbstractNetworkJob::redirected, job.data(), [&job] { job->setFollowRedirects(false); });
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(warning)));
        job->start();

        QTRY_VERIFY(!job);
        QCOMPARE(redirected.count(), redirectedSignals);
        QCOMPARE(fixture.manager->sent.size(), expectedRequests);
        QCOMPARE(fixture.outcome.status, expectedRequests == 1 ? 301 : 200);
        // The first request has already read the buffer to its end, so the payload appears here
        // only if the device was rewound.
        if (expectedRequests == 2)
            QCOMPARE(fixture.manager->sent.last().body, QByteArray("payload"));
    }

    // errorString is the short text and parsingBody the one that may also use the reply's body.
    // Most rows expect the same for both, which shows when the body adds nothing.
    void testErrorTexts_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("reason");
        QTest::addColumn<QString>("replyText");
        QTest::addColumn<QByteArray>("errorHeader");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("errorString");
        QTest::addColumn<QString>("parsingBody");

        const QString notFound = QStringLiteral("Error transferring https://cloud.example/dir - server replied: Not Found");
        const QByteArray davError = "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\" xmlns:s=\"http://sabredav.org/ns\">"
                                    "<s:exception>Sabre\\DAV\\Exception\\NotFound</s:exception>"
                                    "<s:message>File with name dir could not be located</s:message></d:error>";

        // The reply's text contains the reason phrase, so it is replaced by a message built from
        // status, reason, verb and URL.
        QTest::newRow("status and reason") << QByteArray("GET") << 404 << QByteArray("Not Found") << notFound << QByteArray()
                                           << QByteArray() << "Server replied \"404 Not Found\" to \"GET https://cloud.example/dir\""
                                           << "Server replied \"404 Not Found\" to \"GET https://cloud.example/dir\"";
        QTest::newRow("custom verb named") << QByteArray("PROPFIND") << 404 << QByteArray("Not Found") << notFound
                                           << QByteArray() << QByteArray()
                                           << "Server replied \"404 Not Found\" to \"PROPFIND https://cloud.example/dir\""
                                           << "Server replied \"404 Not Found\" to \"PROPFIND https://cloud.example/dir\"";
        // "Gone Fishing" does not occur in the reply's text, so that text is kept unchanged
        // instead of being replaced by the built message.
        QTest::newRow("reason not in the text") << QByteArray("GET") << 404 << QByteArray("Gone Fishing") << notFound
                                                << QByteArray() << QByteArray() << notFound << notFound;
        // The reason does match here, but without a status there is nothing to build the message
        // from.
        QTest::newRow("no status") << QByteArray("GET") << 0 << QByteArray("Not Found") << notFound << QByteArray()
                                   << QByteArray() << notFound << notFound;
        // The message from the XML goes in parentheses behind the base text, and only in the
        // variant that reads the body.
        QTest::newRow("XML message appended") << QByteArray("GET") << 404 << QByteArray("Gone Fishing") << notFound
                                              << QByteArray() << davError << notFound
                                              << notFound + " (File with name dir could not be located)";
        // The header wins over the built message, although the reason matches, and the message in
        // the body is left out as well.
        QTest::newRow("KZ-ErrorString first, body not appended")
            << QByteArray("GET") << 404 << QByteArray("Not Found") << notFound << QByteArray("Quota exceeded in /dir")
            << davError << "Quota exceeded in /dir" << "Quota exceeded in /dir";
        // The length is given because the constructor would otherwise stop at the zero byte: 6
        // characters, the zero and 5 more make 12. Only the part in front of it is expected in the
        // text.
        QTest::newRow("KZ-ErrorString up to a zero byte") << QByteArray("GET") << 500 << QByteArray("x") << notFound
                                                          << QByteArray("before\0after", 12) << QByteArray() << "before"
                                                          << "before";
    }

    void testErrorTexts()
    {
        QFETCH(QByteArray, verb);
        QFETCH(int, status);
        QFETCH(QByteArray, reason);
        QFETCH(QString, replyText);
        QFETCH(QByteArray, errorHeader);
        QFETCH(QByteArray, body);
        QFETCH(QString, errorString);
        QFETCH(QString, parsingBody);

        FakeResponse response = answer(status, reason);
        // The same error code is used for each row, even with status 500 or 0, so the differences
        // in the texts come from the other columns.
        response.error = QNetworkReply::ContentNotFoundError;
        response.errorText = replyText;
        response.body = body;
        // A null value means that the header is absent, not that it is empty.
        if (!errorHeader.isNull())
            response.headers.append({ "KZ-ErrorString", errorHeader });
        Fixture fixture({ response });
        QPointer<RecordingJob> job = new RecordingJob(fixture.account, dirUrl, &fixture.outcome);
        job->verb = verb;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("ContentNotFoundError"));
        job->start();
        QTRY_VERIFY(!job);

        QCOMPARE(fixture.outcome.errorString, errorString);
        QCOMPARE(fixture.outcome.errorStringParsingBody, parsingBody);
        // The recorded body must still be complete, whether or not the error text was taken from
        // it.
        QCOMPARE(fixture.outcome.body, body);
        QCOMPARE(fixture.outcome.statusString, QStringLiteral("ContentNotFoundError ") + errorString);
    }

    void testExtractErrorMessage_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QString>("message");

        QTest::newRow("message") << QByteArray("<d:error xmlns:d=\"DAV:\" xmlns:s=\"urn:s\"><s:exception>E</s:exception>"
                                               "<s:message>M</s:message></d:error>")
                                 << "M";
        // The message comes first but is empty, so it must not hide the exception that follows it.
        QTest::newRow("empty message gives the exception")
            << QByteArray("<d:error xmlns:d=\"DAV:\" xmlns:s=\"urn:s\"><s:message></s:message><s:exception>E</s:exception></d:error>")
            << "E";
        QTest::newRow("last exception wins") << QByteArray("<error><exception>A</exception><exception>B</exception></error>")
                                             << "B";
        // The message does not have to be a direct child of the error element.
        QTest::newRow("message nested deeper") << QByteArray("<error><x><message>deep</message></x></error>") << "deep";
        // The root has to be an error element; a message inside another document is ignored.
        QTest::newRow("not an error document") << QByteArray("<multistatus><message>M</message></multistatus>") << "";
        QTest::newRow("element names are case-sensitive") << QByteArray("<Error><message>M</message></Error>") << "";
        QTest::newRow("not XML") << QByteArray("<html><body>oops") << "";
        QTest::newRow("empty") << QByteArray() << "";
        // What was read before the XML broke off is kept and not thrown away with the error.
        QTest::newRow("broken after the message") << QByteArray("<error><message>kept</message><broken") << "kept";
    }

    void testExtractErrorMessage()
    {
        QFETCH(QByteArray, xml);
        QFETCH(QString, message);
        QCOMPARE(extractErrorMessage(xml), message);
        // The parentheses appear only if there is something to put in them: "M" gives "Base (M)",
        // an empty message gives just "Base".
        QCOMPARE(errorMessage(QStringLiteral("Base"), xml), message.isEmpty() ? QStringLiteral("Base")
                                                                                : QStringLiteral("Base (%1)").arg(message));
    }

    // The reply hangs, so only the time-out of 10 ms can end the job. It does so through
    // FakeReply::abort(), but the text must name the time-out and not the "Operation canceled"
    // that abort() sets.
    void testTimeoutAbortsTheReply()
    {
        FakeResponse hang;
        hang.hang = true;
        Fixture fixture({ hang });
        QPointer<RecordingJob> job = new RecordingJob(fixture.account, dirUrl, &fixture.outcome);
        job->setTimeout(10);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Network job timeout"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("OperationCanceledError"));
        job->start();
        QTRY_VERIFY(!job);
        QCOMPARE(fixture.outcome.finishedCalls, 1);
        QCOMPARE(fixture.outcome.error, QNetworkReply::OperationCanceledError);
        QCOMPARE(fixture.outcome.errorString, QStringLiteral("Connection timed out"));
    }

    // The job is never started, so there is no reply to abort and no finished call to wait for.
    // The timer set by setTimeout() still has to remove the job.
    void testTimeoutWithoutReplyDeletesTheJob()
    {
        Fixture fixture({ answer(200, "OK") });
        QPointer<RecordingJob> job = new RecordingJob(fixture.account, dirUrl, &fixture.outcome);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Network job timeout"));
        job->setTimeout(1);
        QTRY_VERIFY(!job);
        QCOMPARE(fixture.outcome.finishedCalls, 0);
    }

    void testTransferActivityOfTheAccountKeepsJobsAlive()
    {
        FakeResponse hang;
        hang.hang = true;
        Fixture fixture({ hang });
        QPointer<RecordingJob> job = new RecordingJob(fixture.account, dirUrl, &fixture.outcome);
        // The reply must exist by the end of start(), as the timer is fetched from it below. It
        // hangs, so that the job stays alive for the checks.
        job->start();
        job->setTimeout(60000);

        // Each activity of a transfer restarts the timer with its full interval.
        QTimer *timer = fixture.manager->replies.first()->property("timer").value<QTimer *>();
        QVERIFY(timer);
        // With the timer stopped by hand, it can only be active again because of the signal.
        timer->stop();
        emit fixture.account->propagatorNetworkActivity();
        QVERIFY(timer->isActive());
        // Leaves ten seconds of slack below the full 60,000 ms for a slow machine.
        QVERIFY(timer->remainingTime() > 50000);
        QVERIFY(!job->timedOut());
        // The job would go on waiting for its hanging reply, so the test ends it itself and checks
        // that the reply goes with it.
        delete job;
        QTRY_VERIFY(fixture.allRepliesGone());
    }

    // The default time-out comes from KESTRUM_TIMEOUT, read when the library loads: one child process per row.
    void testTimeoutFromEnvironment_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("expected");

        // The variable is in seconds and the interval in milliseconds, hence 20 and 20000. The
        // other rows, zero included, give 0 and fall back to an interval of 300000.
        QTest::newRow("20 seconds") << QByteArray("20") << QByteArray("httpTimeout=20 interval=20000");
        QTest::newRow("unset") << QByteArray() << QByteArray("httpTimeout=0 interval=300000");
        QTest::newRow("not a number") << QByteArray("abc") << QByteArray("httpTimeout=0 interval=300000");
        QTest::newRow("zero") << QByteArray("0") << QByteArray("httpTimeout=0 interval=300000");
    }

    void testTimeoutFromEnvironment()
    {
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, expected);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A value inherited from the caller's environment would otherwise reach the child in the
        // row that wants it unset.
        env.remove(QStringLiteral("KESTRUM_TIMEOUT"));
        if (!value.isNull())
            env.insert(QStringLiteral("KESTRUM_TIMEOUT"), QString::fromLatin1(value));
        QProcess probe;
        probe.setProcessEnvironment(env);
        // Starts this same executable; main() recognises the argument and prints the values
        // instead of running the tests.
        probe.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--timeout-probe") });
        QVERIFY(probe.waitForFinished(30000));
        QCOMPARE(probe.exitCode(), 0);
        // The trimming removes the line end that the child prints.
        QCOMPARE(probe.readAllStandardOutput().trimmed(), expected);
    }
};

int main(int argc, char *argv[])
{
    // Checked before Qt Test sees the arguments, as it does not know this option. The job is never
    // started, it only reports the interval it was created with. It is declared after the
    // application and the outcome, so it is destroyed before both.
    if (argc == 2 && qstrcmp(argv[1], "--timeout-probe") == 0) {
        QCoreApplication app(argc, argv);
        JobOutcome outcome;
        RecordingJob job(Account::create(), QUrl(), &outcome);
        printf("httpTimeout=%d interval=%lld\n", AbstractNetworkJob::httpTimeout, job.timeoutMsec());
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestNetworkJob test;
    return QTest::qExec(&test, argc, argv);
}

#include "testnetworkjob.moc"
