#pragma once

#include <QSslCertificate>
#include <QString>
#include <QTemporaryDir>

namespace KZM {
namespace Test {

    /**
     * Makes real X.509 certificates for tests with the openssl command line tool: self-signed roots,
     * intermediates and server certificates signed by them, with any subject and start date. Keys are
     * P-256 EC keys without passphrase. Files live in a temporary directory owned by this object.
     */
    class CertificateMaker
    {
    public:
        struct Made
        {
            QSslCertificate certificate;
            QString certificatePath;
            QString keyPath;
        };

        CertificateMaker();

        /**
         * A new certificate named @p name for @p subject in openssl's "/CN=x/O=y" form. Signed by the earlier
         * made @p issuer, or self-signed when that is empty. @p ca makes a CA certificate; @p startDate
         * ("YYYYMMDDHHMMSSZ") sets the start of validity, else it starts now. Null certificate on failure
         * (errorString() says why).
         */
        Made make(const QString &name, const QString &subject, const QString &issuer = QString(), bool ca = false,
            const QString &startDate = QString());

        /** The certificates' PEM texts concatenated, as a server presents its chain. */
        static QByteArray chainPem(const QList<QSslCertificate> &chain);

        QString errorString() const { return _error; }
        QString dir() const { return _dir.path(); }

    private:
        bool run(const QStringList &arguments);

        QTemporaryDir _dir;
        QString _error;
    };

} // namespace Test
} // namespace KZM
