/*
 * Runs the openssl command line tool as a small certificate authority in a temporary directory.
 * The constructor writes the authority's configuration, an empty index and a serial file; make()
 * then calls run() twice, once for a key and a signing request and once for the signed
 * certificate. The files of earlier calls stay in the directory, so a later call finds its issuer
 * by the name it was made under. Failures leave their text in _error, which a later success does
 * not clear.
 */
#include "testcerts.h"

#include <QFile>
#include <QProcess>

namespace KZM {
namespace Test {

    namespace {
        // The relative paths resolve against the working directory that run() sets.
        // "unique_subject = no" lets one index hold several valid certificates for the same
        // subject, which openssl would otherwise refuse.
        const char caConfig[] = "[ca]\n"
                                "default_ca = tc\n"
                                "[tc]\n"
                                "database = index.txt\n"
                                "new_certs_dir = .\n"
                                "serial = serial\n"
                                "default_md = sha256\n"
                                "policy = anything\n"
                                "copy_extensions = copy\n"
                                "unique_subject = no\n"
                                "[anything]\n"
                                "commonName = optional\n"
                                "[ca_ext]\n"
                                "basicConstraints = critical,CA:true\n"
                                "keyUsage = keyCertSign,cRLSign\n"
                                "[leaf_ext]\n"
                                "basicConstraints = CA:false\n"
                                "subjectAltName = IP:127.0.0.1,DNS:localhost\n";

        bool writeFile(const QString &path, const QByteArray &data)
        {
            QFile file(path);
            return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
        }
    } // namespace

    CertificateMaker::CertificateMaker()
    {
        // openssl reads the serial file as hexadecimal, so the first certificate gets serial
        // 0x1000.
        if (!_dir.isValid() || !writeFile(_dir.filePath(QStringLiteral("ca.cnf")), caConfig)
            || !writeFile(_dir.filePath(QStringLiteral("index.txt")), QByteArray())
            || !writeFile(_dir.filePath(QStringLiteral("serial")), "1000\n")) {
            _error = QStringLiteral("cannot prepare the certificate directory");
        }
    }

    bool CertificateMaker::run(const QStringList &arguments)
    {
        QProcess process;
        process.setWorkingDirectory(_dir.path());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("openssl"), arguments);
        // waitForFinished() is also false when openssl could not be started at all. The exit code
        // means something only after a normal exit, hence the order of the checks.
        if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            _error = QStringLiteral("openssl %1: %2").arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAll()));
            return false;
        }
        return true;
    }

    CertificateMaker::Made CertificateMaker::make(const QString &name, const QString &subject, const QString &issuer,
        bool ca, const QString &startDate)
    {
        Made made;
        const QString key = name + QStringLiteral(".key");
        const QString csr = name + QStringLiteral(".csr");
        const QString pem = name + QStringLiteral(".pem");
        if (!run({ "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-utf8",
                "-keyout", key, "-out", csr, "-subj", subject }))
            return made;

        // -batch keeps openssl from asking for confirmation. -preserveDN keeps subject fields such
        // as O, which the policy does not list and openssl would drop.
        QStringList args = { "ca", "-batch", "-notext", "-preserveDN", "-utf8", "-config", "ca.cnf", "-in", csr,
            "-out", pem, "-extensions", ca ? "ca_ext" : "leaf_ext", "-enddate", "20450101000000Z" };
        // With the issuer "root" this signs with root.pem and root.key; a self-signed certificate
        // uses the key written a moment ago.
        if (issuer.isEmpty())
            args << "-selfsign" << "-keyfile" << key;
        else
            args << "-cert" << issuer + QStringLiteral(".pem") << "-keyfile" << issuer + QStringLiteral(".key");
        if (!startDate.isEmpty())
            args << "-startdate" << startDate;
        if (!run(args))
            return made;

        made.certificatePath = _dir.filePath(pem);
        made.keyPath = _dir.filePath(key);
        // The paths are already set here, so a caller tells success by the certificate, not by the
        // paths.
        const QList<QSslCertificate> certs = QSslCertificate::fromPath(made.certificatePath);
        if (certs.size() == 1)
            made.certificate = certs.first();
        else
            _error = QStringLiteral("openssl wrote no readable certificate for ") + name;
        return made;
    }

    QByteArray CertificateMaker::chainPem(const QList<QSslCertificate> &chain)
    {
        QByteArray pem;
        for (const QSslCertificate &cert : chain)
            pem += cert.toPem();
        return pem;
    }

} // namespace Test
} // namespace KZM
