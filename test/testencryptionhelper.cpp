#include "account.h"
#include "clientsideencryption.h"
#include "dummycredentials.h"
#include "e2etest.h"
#include "encryptionhelper.h"
#include "foldermetadata.h"
#include "testhelpers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

using namespace KZM;
using namespace KZM::Test;

// The cryptographic primitives against published test vectors and the openssl program, and the folder
// metadata over round trips and hostile documents.
namespace {

// The AES-GCM test vectors published with the algorithm (test cases 3 and 15: no additional data).
const QByteArray gcmPlain = QByteArray::fromHex(
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
const QByteArray gcmIv = QByteArray::fromHex("cafebabefacedbaddecaf888");
const QByteArray gcm128Key = QByteArray::fromHex("feffe9928665731c6d6a8f9467308308");
const QByteArray gcm128Cipher = QByteArray::fromHex(
    "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985");
const QByteArray gcm128Tag = QByteArray::fromHex("4d5c2af327cd64a62cf35abd2ba6fab4");

struct PkeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey readKey(const QByteArray &pem, bool isPrivate)
{
    BIO *bio = BIO_new_mem_buf(pem.constData(), pem.size());
    EVP_PKEY *key = isPrivate ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                              : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free_all(bio);
    return Pkey(key);
}

QByteArray runOpenssl(const QStringList &args, const QByteArray &input)
{
    QProcess p;
    p.start(QStringLiteral("openssl"), args);
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return QByteArray();
    return p.readAllStandardOutput();
}

QByteArray replaceByte(QByteArray data, int index)
{
    data[index] = static_cast<char>(data.at(index) ^ 0x01);
    return data;
}

// B64(cipher+tag) "fA==" B64(iv) of AES-128-GCM with the given IV, as another client may write it.
QByteArray gcmText(const QByteArray &key, const QByteArray &iv, const QByteArray &plaintext)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    QByteArray cipher(plaintext.size() + 16, '\0');
    QByteArray tag(16, '\0');
    int len = 0;
    int total = 0;
    const bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr)
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, iv.size(), nullptr)
        && EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
            reinterpret_cast<const unsigned char *>(iv.constData()))
        && EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(cipher.data()), &len,
            reinterpret_cast<const unsigned char *>(plaintext.constData()), plaintext.size())
        && (total = len, EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(cipher.data()) + total, &len))
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return QByteArray();
    cipher.truncate(total + len);
    return (cipher + tag).toBase64() + "fA==" + iv.toBase64();
}

// The OCS reply of a metadata request that holds @p document.
QByteArray metadataReply(const QByteArray &document)
{
    QJsonObject data{{QStringLiteral("meta-data"), QString::fromUtf8(document)}};
    QJsonObject ocs{{QStringLiteral("data"), data}};
    return QJsonDocument(QJsonObject{{QStringLiteral("ocs"), ocs}}).toJson(QJsonDocument::Compact);
}

} // namespace

class TestEncryptionHelper : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _dir;
    TestKeys _keys;
    TestKeys _otherKeys;
    AccountPtr _account;

    AccountPtr accountWith(const TestKeys &keys)
    {
        AccountPtr account = Account::create();
        account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:1/")));
        auto creds = new DummyCredentials;
        creds->_user = QStringLiteral("tester");
        account->setCredentials(creds);
        account->setId(QUuid::createUuid().toString(QUuid::WithoutBraces));
        if (!loadE2eKeys(account, keys))
            return AccountPtr();
        return account;
    }

private slots:
    void initTestCase();

    void testRandom()
    {
        const QByteArray a = EncryptionHelper::generateRandomFilename();
        const QByteArray b = EncryptionHelper::generateRandomFilename();
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(QString::fromLatin1(a)).hasMatch());
        QVERIFY(a != b);
        QCOMPARE(EncryptionHelper::generateRandom(40).size(), 40);
        QVERIFY(EncryptionHelper::generateRandom(0).isEmpty());
    }

    void testPbkdf2KnownAnswer()
    {
        // Computed independently (Python's hashlib) for 1024 iterations and 32 bytes.
        QCOMPARE(EncryptionHelper::generatePassword(QStringLiteral("password"), "salt").toHex(),
            QByteArray("f9d39c571d66a03c2a71a81535b0c2d0396b500aa76790b856487e79d7da18f0"));
        const QByteArray salt = EncryptionHelper::generateRandom(40);
        QCOMPARE(EncryptionHelper::generatePassword(QStringLiteral("abc"), salt),
            EncryptionHelper::generatePassword(QStringLiteral("abc"), salt));
    }

    void testFileCryptoKnownAnswer()
    {
        const QString plain = _dir.filePath(QStringLiteral("kat.plain"));
        const QString enc = _dir.filePath(QStringLiteral("kat.enc"));
        const QString dec = _dir.filePath(QStringLiteral("kat.dec"));
        QVERIFY(writeFile(plain, gcmPlain));
        QFile in(plain), out(enc);
        QByteArray tag;
        QVERIFY(EncryptionHelper::fileEncryption(gcm128Key, gcmIv, &in, &out, tag));
        QCOMPARE(tag, gcm128Tag);
        QCOMPARE(readFile(enc), gcm128Cipher + gcm128Tag);

        QFile encIn(enc), decOut(dec);
        QVERIFY(EncryptionHelper::fileDecryption(gcm128Key, gcmIv, &encIn, &decOut));
        QCOMPARE(readFile(dec), gcmPlain);
    }

    void testFileCryptoSizes_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("empty file is just the tag") << 0;
        QTest::newRow("one block") << 1024;
        QTest::newRow("a block and one byte") << 1025;
        QTest::newRow("many blocks") << 300000;
    }

    void testFileCryptoSizes()
    {
        QFETCH(int, size);
        const QByteArray data = EncryptionHelper::generateRandom(qMax(size, 1)).left(size);
        const QByteArray key = EncryptionHelper::generateRandom(16);
        const QByteArray iv = EncryptionHelper::generateRandom(16);
        const QString plain = _dir.filePath(QStringLiteral("s.plain"));
        const QString enc = _dir.filePath(QStringLiteral("s.enc"));
        const QString dec = _dir.filePath(QStringLiteral("s.dec"));
        QVERIFY(writeFile(plain, data));
        QFile in(plain), out(enc);
        QByteArray tag;
        QVERIFY(EncryptionHelper::fileEncryption(key, iv, &in, &out, tag));
        const QByteArray blob = readFile(enc);
        QCOMPARE(blob.size(), size + 16);
        QCOMPARE(blob.right(16), tag);
        QFile encIn(enc), decOut(dec);
        QVERIFY(EncryptionHelper::fileDecryption(key, iv, &encIn, &decOut));
        QCOMPARE(readFile(dec), data);
    }

    void testFileDecryptionRefuses_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("iv");
        QTest::addColumn<QByteArray>("blob");
        const QByteArray blob = gcm128Cipher + gcm128Tag;
        QTest::newRow("wrong key") << replaceByte(gcm128Key, 0) << gcmIv << blob;
        QTest::newRow("wrong iv") << gcm128Key << replaceByte(gcmIv, 3) << blob;
        QTest::newRow("changed ciphertext") << gcm128Key << gcmIv << replaceByte(blob, 10);
        QTest::newRow("changed tag") << gcm128Key << gcmIv << replaceByte(blob, blob.size() - 1);
        QTest::newRow("cut short") << gcm128Key << gcmIv << blob.left(blob.size() - 5);
        QTest::newRow("shorter than a tag") << gcm128Key << gcmIv << blob.left(10);
        QTest::newRow("short key") << gcm128Key.left(8) << gcmIv << blob;
        QTest::newRow("no iv") << gcm128Key << QByteArray() << blob;
    }

    void testFileDecryptionRefuses()
    {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, iv);
        QFETCH(QByteArray, blob);
        const QString enc = _dir.filePath(QStringLiteral("r.enc"));
        QVERIFY(writeFile(enc, blob));
        QFile in(enc), out(_dir.filePath(QStringLiteral("r.dec")));
        QVERIFY(!EncryptionHelper::fileDecryption(key, iv, &in, &out));
    }

    void testFileEncryptionWithoutInput()
    {
        QFile in(_dir.filePath(QStringLiteral("missing"))), out(_dir.filePath(QStringLiteral("m.enc")));
        QByteArray tag("untouched");
        QVERIFY(!EncryptionHelper::fileEncryption(gcm128Key, gcmIv, &in, &out, tag));
        QCOMPARE(tag, QByteArray("untouched"));
    }

    void testSymmetricStringKnownAnswer()
    {
        // The text form of the test vector: B64(cipher+tag) "fA==" B64(iv).
        const QByteArray text = (gcm128Cipher + gcm128Tag).toBase64() + "fA==" + gcmIv.toBase64();
        QCOMPARE(EncryptionHelper::decryptStringSymmetric(gcm128Key, text), gcmPlain);
    }

    void testSymmetricString()
    {
        const QByteArray key = EncryptionHelper::generateRandom(16);
        const QByteArray text = EncryptionHelper::encryptStringSymmetric(key, "abc");
        QCOMPARE(text.count("fA=="), 1);
        const int sep = text.indexOf("fA==");
        QCOMPARE(QByteArray::fromBase64(text.left(sep)).size(), 4 + 16);
        QCOMPARE(QByteArray::fromBase64(text.mid(sep + 4)).size(), 16);
        QCOMPARE(EncryptionHelper::decryptStringSymmetric(key, text), QByteArray("YWJj"));
        QVERIFY(EncryptionHelper::encryptStringSymmetric(key, "abc") != text);
        QVERIFY(EncryptionHelper::encryptStringSymmetric(key.left(15), "abc").isEmpty());
    }

    void testSymmetricStringRefuses_data()
    {
        QTest::addColumn<QByteArray>("text");
        const QByteArray good = (gcm128Cipher + gcm128Tag).toBase64() + "fA==" + gcmIv.toBase64();
        const int sep = good.indexOf("fA==");
        QTest::newRow("no separator") << good.left(sep) + good.mid(sep + 4);
        QTest::newRow("changed ciphertext") << replaceByte(gcm128Cipher + gcm128Tag, 3).toBase64() + "fA==" + gcmIv.toBase64();
        QTest::newRow("changed tag") << replaceByte(gcm128Cipher + gcm128Tag, 70).toBase64() + "fA==" + gcmIv.toBase64();
        QTest::newRow("changed iv") << (gcm128Cipher + gcm128Tag).toBase64() + "fA==" + replaceByte(gcmIv, 0).toBase64();
        QTest::newRow("empty iv") << good.left(sep + 4);
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("cipher shorter than a tag") << QByteArray("AAAA") + "fA==" + gcmIv.toBase64();
        QTest::newRow("junk") << QByteArray("\x00\xff<>fA==fA==", 12);
    }

    void testSymmetricStringRefuses()
    {
        QFETCH(QByteArray, text);
        QVERIFY(EncryptionHelper::decryptStringSymmetric(gcm128Key, text).isEmpty());
    }

    void testSymmetricStringAmbiguousParts_data()
    {
        QTest::addColumn<bool>("cipherEndsInSeparator");
        QTest::addColumn<bool>("ivEndsInSeparator");
        QTest::newRow("cipher part ends in fA==") << true << false;
        QTest::newRow("iv part ends in fA==") << false << true;
        QTest::newRow("both") << true << true;
    }

    void testSymmetricStringAmbiguousParts()
    {
        // Base64 text of a last byte "|" ends in "fA==": a reader must still find the real separator.
        QFETCH(bool, cipherEndsInSeparator);
        QFETCH(bool, ivEndsInSeparator);
        const QByteArray plain = QByteArray("123456789").toBase64(); // 12 + 16 bytes: a single last byte in base64
        QByteArray text;
        for (int i = 0; i < 100000 && text.isEmpty(); ++i) {
            QByteArray iv = EncryptionHelper::generateRandom(16);
            iv[15] = ivEndsInSeparator ? '|' : 'x';
            const QByteArray candidate = gcmText(gcm128Key, iv, plain);
            if (candidate.left(candidate.size() - 28).endsWith("fA==") == cipherEndsInSeparator)
                text = candidate;
        }
        QVERIFY(!text.isEmpty());
        QCOMPARE(text.endsWith("fA=="), ivEndsInSeparator);
        QCOMPARE(EncryptionHelper::decryptStringSymmetric(gcm128Key, text), plain);
        QCOMPARE(EncryptionHelper::separatorAfterFirstPart(text), text.size() - 28);
    }

    void testSymmetricStringWritesUnambiguousParts()
    {
        // Readers that split at the first "fA==" read everything this writes: no cipher part ends in it.
        const QByteArray key = EncryptionHelper::generateRandom(16);
        for (int i = 0; i < 3000; ++i) {
            const QByteArray text = EncryptionHelper::encryptStringSymmetric(key, "123456789");
            QCOMPARE(text.indexOf("fA=="), text.size() - 28);
        }
    }

    void testPrivateKeyProtection()
    {
        const QByteArray salt = EncryptionHelper::generateRandom(40);
        const QByteArray key = EncryptionHelper::generatePassword(QStringLiteral("wordswords"), salt);
        const QByteArray pem = EncryptionHelper::privateKeyToPem(_keys.privateKeyPem);
        QVERIFY(pem.startsWith("-----BEGIN PRIVATE KEY-----"));
        const QByteArray stored = EncryptionHelper::encryptPrivateKey(key, pem, salt);
        QCOMPARE(stored.count("fA=="), 2);
        const int last = stored.lastIndexOf("fA==");
        QCOMPARE(QByteArray::fromBase64(stored.mid(last + 4)), salt);
        const int first = stored.indexOf("fA==");
        QCOMPARE(QByteArray::fromBase64(stored.mid(first + 4, last - first - 4)).size(), 12);
        QVERIFY(EncryptionHelper::decryptPrivateKey(key, stored).isEmpty()); // the salt part must be cut off
        QCOMPARE(EncryptionHelper::decryptPrivateKey(key, stored.left(last)), pem);
        const QByteArray wrong = EncryptionHelper::generatePassword(QStringLiteral("other"), salt);
        QVERIFY(EncryptionHelper::decryptPrivateKey(wrong, stored.left(last)).isEmpty());
        QVERIFY(EncryptionHelper::encryptPrivateKey(key.left(16), pem, salt).isEmpty());

        // A salt whose base64 text ends in "fA==" is still told from the separator before it.
        QByteArray oddSalt = salt;
        oddSalt[39] = '|';
        const QByteArray oddStored = EncryptionHelper::encryptPrivateKey(key, pem, oddSalt);
        QVERIFY(oddStored.endsWith("fA=="));
        const int saltStart = EncryptionHelper::separatorBeforeLastPart(oddStored);
        QCOMPARE(QByteArray::fromBase64(oddStored.mid(saltStart + 4)), oddSalt);
        QCOMPARE(EncryptionHelper::decryptPrivateKey(key, oddStored.left(saltStart)), pem);
    }

    void testPrivateKeyToPem()
    {
        const QByteArray traditional = runOpenssl({QStringLiteral("rsa"), QStringLiteral("-traditional")}, _keys.privateKeyPem);
        QVERIFY(traditional.startsWith("-----BEGIN RSA PRIVATE KEY-----"));
        QCOMPARE(EncryptionHelper::privateKeyToPem(traditional), EncryptionHelper::privateKeyToPem(_keys.privateKeyPem));
        QVERIFY(EncryptionHelper::privateKeyToPem("no key here").isEmpty());
    }

    void testRsaOaep()
    {
        const QByteArray publicPem = runOpenssl({QStringLiteral("x509"), QStringLiteral("-noout"), QStringLiteral("-pubkey")}, _keys.certificatePem);
        Pkey pub = readKey(publicPem, false);
        Pkey priv = readKey(_keys.privateKeyPem, true);
        QVERIFY(pub && priv);
        const QByteArray a = EncryptionHelper::encryptStringAsymmetric(pub.get(), "metadata key");
        const QByteArray b = EncryptionHelper::encryptStringAsymmetric(pub.get(), "metadata key");
        QVERIFY(a != b);
        QCOMPARE(QByteArray::fromBase64(a).size(), 256);
        QCOMPARE(EncryptionHelper::decryptStringAsymmetric(priv.get(), QByteArray::fromBase64(a)), QByteArray("metadata key"));

        // The same padding as the openssl program's OAEP with SHA-256 and MGF1 SHA-256, both ways.
        QTemporaryDir dir;
        QVERIFY(writeFile(dir.filePath(QStringLiteral("pub.pem")), publicPem));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("priv.pem")), _keys.privateKeyPem));
        const QStringList oaep = {QStringLiteral("-pkeyopt"), QStringLiteral("rsa_padding_mode:oaep"), QStringLiteral("-pkeyopt"),
            QStringLiteral("rsa_oaep_md:sha256"), QStringLiteral("-pkeyopt"), QStringLiteral("rsa_mgf1_md:sha256")};
        const QByteArray byTool = runOpenssl(QStringList{QStringLiteral("pkeyutl"), QStringLiteral("-encrypt"), QStringLiteral("-pubin"),
                                                 QStringLiteral("-inkey"), dir.filePath(QStringLiteral("pub.pem"))} + oaep, "from the tool");
        QCOMPARE(EncryptionHelper::decryptStringAsymmetric(priv.get(), byTool), QByteArray("from the tool"));
        QCOMPARE(runOpenssl(QStringList{QStringLiteral("pkeyutl"), QStringLiteral("-decrypt"), QStringLiteral("-inkey"),
                                dir.filePath(QStringLiteral("priv.pem"))} + oaep, QByteArray::fromBase64(a)),
            QByteArray("metadata key"));

        Pkey otherPriv = readKey(_otherKeys.privateKeyPem, true);
        QVERIFY(EncryptionHelper::decryptStringAsymmetric(otherPriv.get(), QByteArray::fromBase64(a)).isEmpty());
        QVERIFY(EncryptionHelper::decryptStringAsymmetric(priv.get(), "garbage").isEmpty());
        // No key: an error result, not the end of the process.
        QVERIFY(EncryptionHelper::encryptStringAsymmetric(nullptr, "x").isEmpty());
        QVERIFY(EncryptionHelper::decryptStringAsymmetric(nullptr, "x").isEmpty());
    }

    void testWordList()
    {
        const QStringList all = WordList::words();
        QCOMPARE(all.size(), 2048);
        QCOMPARE(all.first(), QStringLiteral("abandon"));
        QCOMPARE(all.last(), QStringLiteral("zoo"));
        QCOMPARE(QCryptographicHash::hash(all.join(QLatin1Char('\n')).toUtf8() + '\n', QCryptographicHash::Sha256).toHex(),
            QByteArray("2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda"));
        const QStringList words = WordList::getRandomWords(12);
        QCOMPARE(words.size(), 12);
        QCOMPARE(QSet<QString>(words.begin(), words.end()).size(), 12);
        for (const QString &w : words)
            QVERIFY(all.contains(w));
        QVERIFY(WordList::getRandomWords(0).isEmpty());
        QCOMPARE(WordList::getUnifiedString({QStringLiteral("a"), QStringLiteral("b")}), QStringLiteral("ab"));
    }

    // ---- folder metadata ----------------------------------------------------------------------------------

    void testNewMetadata()
    {
        FolderMetadata metadata(_account, QByteArray(), -1);
        QCOMPARE(metadata.metadataKeys().keys(), QList<int>{0});
        QCOMPARE(metadata.metadataKeys().value(0).size(), 16);
        QVERIFY(metadata.files().isEmpty());
        QCOMPARE(metadata.sharing().size(), 1);
        QCOMPARE(metadata.sharing().first().second, QString::fromLatin1(_account->e2e()->publicKey().toPem().toBase64()));

        const QByteArray doc = metadata.encryptedMetadata();
        const QJsonObject obj = QJsonDocument::fromJson(doc).object();
        QCOMPARE(obj.value(QStringLiteral("files")).toObject().size(), 0);
        QCOMPARE(obj.value(QStringLiteral("metadata")).toObject().value(QStringLiteral("version")).toInt(), 1);
        QCOMPARE(obj.value(QStringLiteral("metadata")).toObject().value(QStringLiteral("metadataKeys")).toObject().keys(),
            QStringList{QStringLiteral("0")});
        QVERIFY(!obj.value(QStringLiteral("metadata")).toObject().contains(QStringLiteral("sharing")));
        QCOMPARE(FolderMetadata(_account, metadataReply(doc), 404).files().size(), 0);
    }

    void testMetadataRoundTrip()
    {
        FolderMetadata metadata(_account);
        EncryptedFile a;
        a.encryptionKey = EncryptionHelper::generateRandom(16);
        a.initializationVector = EncryptionHelper::generateRandom(16);
        a.authenticationTag = EncryptionHelper::generateRandom(16);
        a.mimetype = "text/plain";
        a.encryptedFilename = QString::fromLatin1(EncryptionHelper::generateRandomFilename());
        a.filename = QStringLiteral("Bericht über \"alles\".txt");
        a.fileVersion = 1;
        a.metadataKey = 0;
        EncryptedFile b = a;
        b.filename = QStringLiteral("b.bin");
        b.encryptedFilename = QString::fromLatin1(EncryptionHelper::generateRandomFilename());
        metadata.addEncryptedFile(a);
        metadata.addEncryptedFile(b);

        const QByteArray doc = metadata.encryptedMetadata();
        QVERIFY(!doc.isEmpty());
        QVERIFY(!doc.contains("b.bin"));
        QVERIFY(doc != metadata.encryptedMetadata()); // fresh IVs and OAEP every time
        FolderMetadata back(_account, metadataReply(doc), 200);
        QCOMPARE(back.metadataKeys(), metadata.metadataKeys());
        QCOMPARE(back.unreadableEntries(), 0);
        const QVector<EncryptedFile> files = back.files();
        QCOMPARE(files.size(), 2);
        for (const EncryptedFile &f : files) {
            const EncryptedFile &orig = f.filename == a.filename ? a : b;
            QCOMPARE(f.filename, orig.filename);
            QCOMPARE(f.encryptedFilename, orig.encryptedFilename);
            QCOMPARE(f.encryptionKey, orig.encryptionKey);
            QCOMPARE(f.initializationVector, orig.initializationVector);
            QCOMPARE(f.authenticationTag, orig.authenticationTag);
            QCOMPARE(f.mimetype, orig.mimetype);
            QCOMPARE(f.fileVersion, orig.fileVersion);
            QCOMPARE(f.metadataKey, 0);
        }

        // Another user's key reads nothing, and nothing it could write back would destroy the entries.
        AccountPtr other = accountWith(_otherKeys);
        QVERIFY(other);
        FolderMetadata foreign(other, metadataReply(doc), 200);
        QVERIFY(foreign.metadataKeys().isEmpty());
        QCOMPARE(foreign.unreadableEntries(), 2);
        QVERIFY(foreign.encryptedMetadata().isEmpty());
    }

    void testAddAndRemove()
    {
        FolderMetadata metadata(_account);
        EncryptedFile a, b, c;
        a.filename = QStringLiteral("a");
        a.encryptedFilename = QStringLiteral("1");
        b.filename = QStringLiteral("b");
        c.filename = QStringLiteral("a");
        c.encryptedFilename = QStringLiteral("2");
        metadata.addEncryptedFile(a);
        metadata.addEncryptedFile(b);
        metadata.addEncryptedFile(c);
        QCOMPARE(metadata.files().size(), 2);
        QCOMPARE(metadata.files().last().encryptedFilename, QStringLiteral("2"));
        EncryptedFile none;
        none.filename = QStringLiteral("zzz");
        metadata.removeEncryptedFile(none);
        QCOMPARE(metadata.files().size(), 2);
        metadata.removeEncryptedFile(a);
        QCOMPARE(metadata.files().size(), 1);
        QCOMPARE(metadata.files().first().filename, QStringLiteral("b"));
    }

    void testHighestKeyWins()
    {
        // A document with keys 2 and 7 whose entry still names key 2 is written back under key 7.
        const QByteArray key2 = EncryptionHelper::generateRandom(16);
        const QByteArray key7 = EncryptionHelper::generateRandom(16);
        Pkey pub = readKey(runOpenssl({QStringLiteral("x509"), QStringLiteral("-noout"), QStringLiteral("-pubkey")}, _keys.certificatePem), false);
        auto wrap = [&](const QByteArray &key) {
            return QString::fromLatin1(EncryptionHelper::encryptStringAsymmetric(pub.get(), key.toBase64().toBase64()));
        };
        const QByteArray inner = R"({"filename":"x.txt","key":"AAAAAAAAAAAAAAAAAAAAAA==","mimetype":"text/plain","version":1})";
        QJsonObject entry{{QStringLiteral("encrypted"), QString::fromLatin1(EncryptionHelper::encryptStringSymmetric(key2, inner))},
            {QStringLiteral("initializationVector"), QStringLiteral("AAAA")},
            {QStringLiteral("authenticationTag"), QStringLiteral("AAAA")}, {QStringLiteral("metadataKey"), 2}};
        QJsonObject doc{{QStringLiteral("metadata"),
                            QJsonObject{{QStringLiteral("metadataKeys"),
                                QJsonObject{{QStringLiteral("2"), wrap(key2)}, {QStringLiteral("7"), wrap(key7)},
                                    {QStringLiteral("x"), wrap(key7)}}}}},
            {QStringLiteral("files"), QJsonObject{{QStringLiteral("E"), entry}}}};
        FolderMetadata metadata(_account, metadataReply(QJsonDocument(doc).toJson()), 200);
        QCOMPARE(metadata.metadataKeys().keys(), (QList<int>{2, 7}));
        QCOMPARE(metadata.files().size(), 1);
        QCOMPARE(metadata.files().first().filename, QStringLiteral("x.txt"));
        const QJsonObject written = QJsonDocument::fromJson(metadata.encryptedMetadata()).object();
        const QJsonObject writtenEntry = written.value(QStringLiteral("files")).toObject().value(QStringLiteral("E")).toObject();
        QCOMPARE(writtenEntry.value(QStringLiteral("metadataKey")).toInt(), 7);
        QCOMPARE(QByteArray::fromBase64(EncryptionHelper::decryptStringSymmetric(key7,
                     writtenEntry.value(QStringLiteral("encrypted")).toString().toLatin1())),
            QJsonDocument::fromJson(inner).toJson(QJsonDocument::Compact));
    }

    void testHostileMetadata_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("files");
        QTest::addColumn<bool>("writable");
        QTest::newRow("not JSON") << QByteArray("<html>") << 0 << false;
        QTest::newRow("no meta-data") << QByteArray(R"({"ocs":{"data":{}}})") << 0 << false;
        QTest::newRow("meta-data not JSON") << metadataReply("{{{") << 0 << false;
        QTest::newRow("meta-data an array") << metadataReply("[1,2]") << 0 << false;
        QTest::newRow("keys of the wrong type") << metadataReply(R"({"metadata":{"metadataKeys":[1,2]},"files":[]})") << 0 << false;
        QTest::newRow("undecryptable key") << metadataReply(R"({"metadata":{"metadataKeys":{"0":"AAAA"}},"files":{}})") << 0 << false;
        QTest::newRow("entry without key")
            << metadataReply(R"({"metadata":{"metadataKeys":{}},"files":{"E":{"encrypted":"x","metadataKey":5}}})") << 1 << false;
        QTest::newRow("entry of the wrong type") << metadataReply(R"({"metadata":{},"files":{"E":"string"}})") << 1 << false;
    }

    void testHostileMetadata()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, files);
        QFETCH(bool, writable);
        FolderMetadata metadata(_account, reply, 200);
        QCOMPARE(metadata.files().size(), files);
        for (const EncryptedFile &f : metadata.files())
            QVERIFY(f.filename.isEmpty() && f.encryptionKey.isEmpty());
        QCOMPARE(!metadata.encryptedMetadata().isEmpty(), writable);
    }
};

void TestEncryptionHelper::initTestCase()
{
    QVERIFY(_dir.isValid());
    _keys = makeTestKeys(QStringLiteral("tester"));
    _otherKeys = makeTestKeys(QStringLiteral("other"));
    QVERIFY(_keys.isValid() && _otherKeys.isValid());
    _account = accountWith(_keys);
    QVERIFY(_account);
}

QTEST_GUILESS_MAIN(TestEncryptionHelper)
#include "testencryptionhelper.moc"
