// A plain Qt download beside the client's: one GET through a QNetworkAccessManager, the body written to a file
// as it arrives, nothing else. It holds the reply to the read-buffer limit the client's download sets (without
// one, a reply that the reading side does not keep up with buffers the body in memory, hundreds of megabytes),
// and reads it the cheapest way under that limit. What it costs is Qt's own: the floor of the client's download.
// clientvscurl.py times it as a whole process, like curl.
//
//   benchqtget <url> <user> <password> <output file> [<server certificate>]
//
// A self-signed server certificate (a PEM file) is trusted as the only CA of the request.

#include "propagatedownload.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QSslCertificate>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5 && args.size() != 6) {
        std::fprintf(stderr, "usage: %s <url> <user> <password> <output file> [<server certificate>]\n", argv[0]);
        return 2;
    }
    QFile out(args[4]);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) { // as the client writes
        std::fprintf(stderr, "cannot write %s\n", qPrintable(args[4]));
        return 2;
    }

    QNetworkRequest request{QUrl(args[1])};
    request.setRawHeader("Authorization", "Basic " + (args[2] + QLatin1Char(':') + args[3]).toUtf8().toBase64());
    if (args.size() == 6) {
        const QList<QSslCertificate> certificates = QSslCertificate::fromPath(args[5]);
        if (certificates.isEmpty()) {
            std::fprintf(stderr, "no certificate in %s\n", qPrintable(args[5]));
            return 2;
        }
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setCaCertificates(certificates);
        request.setSslConfiguration(ssl);
    }

    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(request);
    reply->setReadBufferSize(KZM::GETFileJob::unthrottledReadBufferSize);
    // All that is there at once: a piece as the network thread handed it over comes without a copy. (A fixed
    // buffer read until it comes back empty copies every piece, and its last, empty read wakes the network
    // thread once more.)
    bool written = true;
    QObject::connect(reply, &QNetworkReply::readyRead, [&] {
        while (reply->bytesAvailable() > 0) {
            const QByteArray piece = reply->read(reply->bytesAvailable());
            if (piece.isEmpty())
                break;
            written = written && out.write(piece) == piece.size();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, &app, &QCoreApplication::quit);
    app.exec();

    const QByteArray rest = reply->readAll();
    written = written && out.write(rest) == rest.size();
    out.close();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status != 200 || !written) {
        std::fprintf(stderr, "download failed: %d %s\n", status, qPrintable(reply->errorString()));
        return 1;
    }
    std::printf("bytes=%lld\n", out.size());
    return 0;
}
