/*
 * Builds a throwaway certificate chain in memory with OpenSSL: a self-signed P-256 CA, then a
 * server certificate whose issuer is that CA. Each certificate gets its names and extensions first
 * and its signature last, because the signature covers all of them. The CA must be complete before
 * the server certificate, which takes its issuer name and key identifier from it. The CA's private
 * key is not returned, so nothing more can be signed with it afterwards. Failed checks throw, and
 * the owning pointers free what was made so far.
 */
#include "testing/test_certificates.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vx::fake {
namespace {

// Free is a template argument, so the deleter holds no state and the unique_ptr needs no function
// pointer passed in.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("making test certificates: ") + what);
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    return key;
}

// `issuer` matters for values worked out from the signer, such as the authority key identifier;
// for the CA it is the certificate itself.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext appends a copy (-1 means at the end), so the original is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const std::string& common_name, long serial) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Starting an hour in the past keeps the certificate valid for a peer whose clock runs
    // slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    // The certificate takes its own reference to the key, so the caller's Key still frees its own.
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    return cert;
}

std::string pem_of(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // `data` points into the BIO's buffer, so the bytes are copied out before `bio` is freed.
    return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase: the key is written unencrypted.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

bool is_address(const std::string& name) {
    return name.find_first_not_of("0123456789.") == std::string::npos || name.find(':') != std::string::npos;
}

}  // namespace

TestCertificates make_test_certificates(const std::vector<std::string>& names) {
    Key ca_key = new_key();
    Cert ca = new_cert(ca_key.get(), "Vexorandel Test CA", 1);
    // Issuer equal to subject makes this a self-signed root.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Hashes the public key set in new_cert; the server certificate's "keyid" extension below
    // copies this value.
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "signing the CA");

    Key key = new_key();
    Cert cert = new_cert(key.get(), names.empty() ? "server" : names.front(), 2);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
    std::string alt;
    for (const auto& name : names) {
        if (!alt.empty()) alt += ",";
        alt += (is_address(name) ? "IP:" : "DNS:") + name;
    }
    if (!alt.empty()) add_extension(cert.get(), ca.get(), NID_subject_alt_name, alt);
    add_extension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid");
    // X509_sign returns the signature's size, or 0 on failure, hence the test for more than 0.
    check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "signing the certificate");

    return TestCertificates{pem_of(ca.get()), pem_of(cert.get()), pem_of(key.get())};
}

}  // namespace vx::fake
