/*
 * Builds a certificate authority and a server certificate signed by it with OpenSSL, and writes
 * them as PEM files. A certificate gets its key, names and extensions first and its signature
 * last, because the signature covers all of them. Failed checks throw std::runtime_error, and the
 * smart pointers then free the keys and certificates. The authority's private key is never
 * written, so nothing more can be signed with it afterwards.
 */
#include "support/testcerts.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <functional>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace kivo::test {

namespace {

using TKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using TCert = std::unique_ptr<X509, decltype(&X509_free)>;

void Check(bool ok, const char *what)
{
    if (!ok)
        throw std::runtime_error(std::string("test certificate: ") + what);
}

TKey NewKey()
{
    TKey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    Check(key != nullptr, "key");
    return key;
}

void AddExtension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Values such as "hash" and "keyid:always" are worked out from the subject and issuer given
    // here, so both certificates must already carry their public keys.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Check(ext != nullptr, "extension");
    // The certificate takes a copy, so the extension made here is still ours to free; -1 appends
    // it at the end.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

TCert NewCert(EVP_PKEY *key, const char *commonName, long serial, int validDays)
{
    TCert cert(X509_new(), X509_free);
    // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // 30 gives a span from an hour ago to 30 days ahead. -1 gives one from two days ago to one day
    // ago: the start moves back too, so that it still lies before the end.
    if (validDays >= 0) {
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), long(validDays) * 86400);
    } else {
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), long(validDays - 1) * 86400);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), long(validDays) * 86400);
    }
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName), -1, -1, 0);
    return cert;
}

void WritePem(const QString &path, const std::function<int(FILE *)> &write)
{
    FILE *f = fopen(QFile::encodeName(path).constData(), "wb");
    Check(f != nullptr, "open");
    const int ok = write(f);
    // Closed before the check, so that a failed write does not leave the file open when Check
    // throws.
    fclose(f);
    Check(ok == 1, "write");
}

} // namespace

TTestCertificates MakeTestCertificates(const QString &folder, const QString &hostName, int validDays)
{
    QDir().mkpath(folder);
    TKey caKey = NewKey();
    TCert ca = NewCert(caKey.get(), "kivo test CA", 1, 30);
    // Issuer and subject are the same name, which makes this a self-signed root.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must be in place before the server certificate is made: its authority key identifier is
    // copied from this one.
    AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    Check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "sign CA");

    TKey serverKey = NewKey();
    const QByteArray cn = hostName.toUtf8();
    TCert server = NewCert(serverKey.get(), cn.constData(), 2, validDays);
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    const QByteArray san = (QHostAddress(hostName).isNull() ? "DNS:" : "IP:") + cn;
    AddExtension(server.get(), ca.get(), NID_subject_alt_name, san.constData());
    AddExtension(server.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
    AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    AddExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    Check(X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0, "sign server");

    TTestCertificates files{folder + "/ca.pem", folder + "/server.pem", folder + "/server.key"};
    WritePem(files.CAFile, [&](FILE *f) { return PEM_write_X509(f, ca.get()); });
    WritePem(files.CertFile, [&](FILE *f) { return PEM_write_X509(f, server.get()); });
    // Without a cipher the key is written unencrypted, so a server can load it with no passphrase.
    WritePem(files.KeyFile, [&](FILE *f) { return PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    return files;
}

} // namespace kivo::test
