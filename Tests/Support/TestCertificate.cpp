#include "Support/TestCertificate.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace sonalith::testsupport {

namespace {

// Wraps an OpenSSL free function as a unique_ptr deleter.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Uses the certificate as both issuer and subject in the extension context, as a self-signed
// certificate needs, and appends each extension after the existing ones.
void addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    ExtPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    require(extension != nullptr, "extension");
    require(X509_add_ext(cert, extension.get(), -1) == 1, "add extension");
}

// Copies the memory BIO's whole contents; BIO_get_mem_data returns their length.
std::string drain(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

TestCertificate TestCertificate::generate() {
    KeyPtr key(EVP_EC_gen("P-256"));
    require(key != nullptr, "key");
    CertPtr cert(X509_new());
    require(cert != nullptr, "certificate");
    // The value 2 selects X.509 version 3, the version that carries extensions.
    X509_set_version(cert.get(), 2);
    long serial = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof(serial));
    // Masks the random serial to a non-negative value.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial & 0x7fffffffL);
    // Valid from one hour before the current time until one day after it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    require(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // The issuer is the subject's own name, so the certificate signs itself.
    X509_set_issuer_name(cert.get(), name);
    addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
    addExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    require(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

    TestCertificate result;
    BioPtr certBio(BIO_new(BIO_s_mem()));
    require(PEM_write_bio_X509(certBio.get(), cert.get()) == 1, "certificate PEM");
    result.certificatePem = drain(certBio.get());
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    // Writes the private key as unencrypted PEM: no cipher and no passphrase.
    require(PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    result.privateKeyPem = drain(keyBio.get());
    return result;
}

}  // namespace sonalith::testsupport
