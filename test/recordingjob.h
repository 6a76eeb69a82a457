#pragma once

#include "abstractnetworkjob.h"

#include <QNetworkReply>
#include <QNetworkRequest>

namespace KZM {
namespace Test {

    /** What a RecordingJob saw; it outlives the job, which deletes itself. */
    struct JobOutcome
    {
        int finishedCalls = 0;
        int networkErrors = 0;
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        int status = 0;
        QString errorString;
        QString errorStringParsingBody;
        QString statusString;
        QByteArray body;
        QList<int> redirectCounts;
    };

    /** Sends one request to an absolute URL and records the final reply into a JobOutcome. */
    class RecordingJob : public AbstractNetworkJob
    {
    public:
        RecordingJob(AccountPtr account, const QUrl &url, JobOutcome *outcome)
            : AbstractNetworkJob(account, url.path())
            , _url(url)
            , _outcome(outcome)
        {
            connect(this, &AbstractNetworkJob::networkError, this, [outcome] { ++outcome->networkErrors; });
            connect(this, &AbstractNetworkJob::redirected, this,
                [outcome](QNetworkReply *, const QUrl &, int count) { outcome->redirectCounts.append(count); });
        }

        QByteArray verb = "GET";
        QNetworkRequest request;
        /** Handed to the request; the job's reply takes it over. */
        QIODevice *body = nullptr;

        void start() override
        {
            sendRequest(verb, _url, request, body);
            AbstractNetworkJob::start();
        }

    protected:
        bool finished() override
        {
            ++_outcome->finishedCalls;
            _outcome->error = reply()->error();
            _outcome->status = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            _outcome->errorString = errorString();
            _outcome->statusString = replyStatusString();
            _outcome->errorStringParsingBody = errorStringParsingBody(&_outcome->body);
            return true;
        }

    private:
        QUrl _url;
        JobOutcome *_outcome;
    };

} // namespace Test
} // namespace KZM
