/*
 * Makes throwaway X.509 certificates with OpenSSL and writes them as PEM files. The TestCa
 * constructor builds a self-signed authority and keeps its key and certificate in memory; issue()
 * then signs server certificates with them. Both take the same steps: new key, unsigned
 * certificate, extensions, signature, files. The signature has to come last because it covers the
 * extensions.
 */
#include "support/TestCertificates.h"

#include <QDir>
#include <QFile>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace smsc::test {

namespace {

EVP_PKEY* NewKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key)
        throw std::runtime_error("no EC key");
    return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const QByteArray& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The issuer comes before the subject here. Extension values such as "hash" and "keyid" are
    // worked out from these two certificates.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.constData());
    if (!ext || !X509_add_ext(cert, ext, -1))
        throw std::runtime_error("certificate extension " + value.toStdString());
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

// A certificate for key, named cn, issued by issuer (itself when null); signed afterwards.
X509* NewCertificate(EVP_PKEY* key, const QString& cn, X509* issuer, long serial, int fromDays, int toDays) {
    X509* cert = X509_new();
    // The field counts from zero: 2 means version 3, the one that may carry extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Offsets from now in seconds: -2 days is -172800, a start in the past.
    X509_gmtime_adj(X509_getm_notBefore(cert), long(fromDays) * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), long(toDays) * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.toUtf8().constData()), -1, -1, 0);
    // Without an issuer the certificate names itself, so its own subject has to be filled in
    // before this line.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    return cert;
}

void Sign(X509* cert, EVP_PKEY* signer) {
    if (!X509_sign(cert, signer, EVP_sha256()))
        throw std::runtime_error("cannot sign a certificate");
}

void WritePem(const QString& path, X509* first, X509* second, EVP_PKEY* key) {
    BIO* bio = BIO_new_file(QFile::encodeName(path).constData(), "w");
    if (!bio)
        throw std::runtime_error("cannot write " + path.toStdString());
    if (first)
        PEM_write_bio_X509(bio, first);
    if (second)
        PEM_write_bio_X509(bio, second);
    // The null cipher writes the private key unencrypted, so a server can load it without a
    // passphrase.
    if (key)
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(bio);
}

} // namespace

TestCa::TestCa(const QString& folder, const QString& name) : m_folder(folder) {
    EVP_PKEY* key = NewKey();
    X509* cert = NewCertificate(key, name, nullptr, 1, -2, 365);
    AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // A hash of the public key; issue() points back to it through the "keyid" of the certificates
    // it signs.
    AddExtension(cert, cert, NID_subject_key_identifier, "hash");
    Sign(cert, key);
    m_key = key;
    m_cert = cert;
    m_caFile = QDir(folder).filePath(QStringLiteral("ca.pem"));
    WritePem(m_caFile, cert, nullptr, nullptr);
}

TestCa::~TestCa() {
    X509_free(static_cast<X509*>(m_cert));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(m_key));
}

TestCa::Issued TestCa::issue(const QString& fileName, const QStringList& names, int fromDays, int toDays) {
    // Shared by every TestCa in the process; the first certificate issued gets 101, the next 102.
    static long serial = 100;
    X509* ca = static_cast<X509*>(m_cert);
    EVP_PKEY* caKey = static_cast<EVP_PKEY*>(m_key);
    EVP_PKEY* key = NewKey();
    X509* cert =
        NewCertificate(key, names.value(0).section(QLatin1Char(':'), 1), ca, ++serial, fromDays, toDays);
    AddExtension(cert, ca, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert, ca, NID_ext_key_usage, "serverAuth");
    AddExtension(cert, ca, NID_authority_key_identifier, "keyid");
    AddExtension(cert, ca, NID_subject_alt_name, names.join(QLatin1Char(',')).toUtf8());
    Sign(cert, caKey);
    Issued issued{QDir(m_folder).filePath(fileName + QStringLiteral(".pem")),
                  QDir(m_folder).filePath(fileName + QStringLiteral(".key"))};
    // The server's certificate has to come first in the file, with its issuer after it.
    WritePem(issued.certFile, cert, ca, nullptr);
    WritePem(issued.keyFile, nullptr, nullptr, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return issued;
}

} // namespace smsc::test
