/*
 * Builds the OpenSSL server context that TLS connections share, and makes a self-signed
 * certificate when the internal file is missing. The constructor configures the context, picks one
 * source file, and loads and checks chain and key from it. generateCertificate() first creates the
 * file exclusively, then fills it with the text of makeKeyAndCertificate(), and removes it again
 * if that fails. process() keeps a single context behind a lock and stores it only after
 * construction has succeeded. Error details come from the thread's OpenSSL error queue, so the
 * queue is cleared before the work starts.
 */
#include "net/TLSContext.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/Exception.h"
#include "base/Mutex.h"
#include "log/Log.h"
#include "net/TLSSettings.h"

namespace {

// One deleter overloaded for each OpenSSL type lets Owned release its object on every way out,
// including the exceptions of failGeneration().
struct Free {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

constexpr int kRsaBits = 2048;

// The host name for the certificate's subject, when it is a plain DNS name.
std::string certificateHostName() {
    // The last byte stays zero, so the name is terminated even when gethostname() cuts it off.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "localhost";
    size_t length = strlen(name);
    // X.509 limits a common name to 64 characters, and adding a longer one to the subject would
    // fail.
    if (length == 0 || length > 63) return "localhost";
    // The name is also pasted into the "DNS:" extension text, where a comma would start another
    // entry; such a name is replaced as a whole.
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (!isalnum(c) && c != '-' && c != '.') return "localhost";
    }
    return name;
}

// Call this directly after the failed OpenSSL call: the reason comes from the error queue, which
// is emptied here. Without a reason the parentheses are left out.
[[noreturn]] void failGeneration(const String& path, const char* what) {
    String reason = takeTlsErrorText();
    throw Exception(emptyString + "cannot generate the certificate " + path + ": " + what +
                    (reason.isEmpty() ? "" : " (") + reason + (reason.isEmpty() ? "" : ")"));
}

void addExtension(X509* certificate, int nid, const char* value, const String& path) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate stands as both issuer and subject because it signs itself. The "hash" key
    // identifier is computed from the subject's public key, so the key must be set before that
    // extension is added.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> extension(X509V3_EXT_nconf_nid(nullptr, &context, nid, value));
    // X509_add_ext() stores a copy, so the extension is still freed here; -1 appends it.
    if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1)
        failGeneration(path, "extension");
}

// The PEM text of a new key and its self-signed certificate, key block first.
std::string makeKeyAndCertificate(const String& path) {
    Owned<EVP_PKEY> key(EVP_RSA_gen(kRsaBits));
    if (!key) failGeneration(path, "key generation");

    Owned<X509> certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1)
        failGeneration(path, "certificate");
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) failGeneration(path, "serial number");
    // With the top bit clear, the encoded number needs no leading zero byte and stays within 16
    // bytes: a first byte of 0xff becomes 0x7f.
    serial[0] &= 0x7f;  // a positive number
    Owned<BIGNUM> serialNumber(BN_bin2bn(serial, sizeof serial, nullptr));
    if (!serialNumber ||
        !BN_to_ASN1_INTEGER(serialNumber.get(), X509_get_serialNumber(certificate.get())))
        failGeneration(path, "serial number");
    // 3650 days times 86400 give 315360000 seconds, which also fits a 32-bit long.
    const long validitySeconds = static_cast<long>(TLSContext::kGeneratedValidityDays) * 86400;
    if (!X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validitySeconds))
        failGeneration(path, "validity");
    if (X509_set_pubkey(certificate.get(), key.get()) != 1) failGeneration(path, "public key");

    const std::string host = certificateHostName();
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    // The -1 arguments take the length from the terminator and append the entry at the end of the
    // name; the 0 starts a new name component.
    auto addEntry = [&](const char* field, const std::string& value) {
        if (X509_NAME_add_entry_by_txt(subject, field, MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                       -1, 0) != 1)
            failGeneration(path, "subject");
    };
    addEntry("O", "VIZurarod");
    addEntry("CN", host);
    // The issuer name is a copy, so both subject entries must be in place by now; equal names mark
    // the certificate as self-issued.
    if (X509_set_issuer_name(certificate.get(), subject) != 1) failGeneration(path, "issuer");

    addExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE", path);
    addExtension(certificate.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment",
                 path);
    addExtension(certificate.get(), NID_ext_key_usage, "serverAuth", path);
    addExtension(certificate.get(), NID_subject_key_identifier, "hash", path);
    // Clients match the host against this entry, and current ones ignore the common name.
    addExtension(certificate.get(), NID_subject_alt_name, ("DNS:" + host).c_str(), path);
    // Signing comes last because the signature covers the fields and extensions set above; a later
    // change would invalidate it.
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0)
        failGeneration(path, "signature");

    Owned<BIO> pem(BIO_new(BIO_s_secmem()));
    if (!pem ||
        PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1 ||
        PEM_write_bio_X509(pem.get(), certificate.get()) != 1)
        failGeneration(path, "PEM text");
    char* data = nullptr;
    // data points into the BIO's own memory and is valid only while pem lives, so the text is
    // copied before that memory is wiped.
    long length = BIO_get_mem_data(pem.get(), &data);
    if (length <= 0 || !data) failGeneration(path, "PEM text");
    std::string text(data, static_cast<size_t>(length));
    OPENSSL_cleanse(data, static_cast<size_t>(length));
    return text;
}

// Erases a copy of the key material when it goes out of scope.
struct CleansedText {
    std::string text;
    // A plain memset() just before the release could be optimised away; OPENSSL_cleanse() is not.
    ~CleansedText() {
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    }
};

String systemError(int error) {
    return String(strerror(error));
}

}  // namespace

String takeTlsErrorText() {
    unsigned long error = ERR_get_error();
    String text;
    if (error != 0) {
        char buffer[256];
        ERR_error_string_n(error, buffer, sizeof buffer);
        text = buffer;
    }
    ERR_clear_error();
    return text;
}

bool TLSContext::generateCertificate(const String& path) {
    if (path.isEmpty()) throw Exception("internalCertificateFile is not set");
    ERR_clear_error();
    // O_EXCL makes the creation itself the test for existence: when two processes start together,
    // one gets the descriptor and the other gets EEXIST, hence false.
    int fd = open(path.cstr(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        throw Exception(emptyString + "cannot create the certificate file " + path + ": " +
                        systemError(errno));
    }
    // Only the creator removes the file again, and only when it is incomplete.
    struct Pending {
        int fd;
        const String& path;
        bool done = false;
        ~Pending() {
            if (fd >= 0) close(fd);
            if (!done) unlink(path.cstr());
        }
    } pending{fd, path};

    // The umask may only have narrowed the mode; make it exact.
    if (fchmod(fd, 0600) != 0)
        throw Exception(emptyString + "cannot set the mode of " + path + ": " + systemError(errno));
    CleansedText pem{makeKeyAndCertificate(path)};
    size_t written = 0;
    while (written < pem.text.size()) {
        ssize_t n = ::write(fd, pem.text.data() + written, pem.text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw Exception(emptyString + "cannot write the certificate file " + path + ": " +
                            systemError(n < 0 ? errno : EIO));
        written += static_cast<size_t>(n);
    }
    // The sync keeps a crash from leaving a cut-off file that the next start would take for an
    // existing certificate. Its errno is saved because close() may overwrite it.
    int synced = fsync(fd) == 0 ? 0 : errno;
    // Cleared before close() so that the destructor does not close the number again, when another
    // thread may already have been given it.
    pending.fd = -1;
    int closed = close(fd) == 0 ? 0 : errno;
    if (synced != 0 || closed != 0)
        throw Exception(emptyString + "cannot write the certificate file " + path + ": " +
                        systemError(synced != 0 ? synced : closed));
    // From here on the file stays; an exception before this point unlinks it.
    pending.done = true;
    Log::the().log(
        1, emptyString + "TLSContext: generated a self-signed certificate and key in " + path);
    return true;
}

TLSContext::TLSContext(const String& certificateFile, const String& internalCertificateFile) {
    OPENSSL_init_ssl(0, nullptr);
    ERR_clear_error();
    // A constructor that throws does not run ~TLSContext(), so the local owner frees the context
    // until release() at the end hands it to ctx_.
    Owned<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) throw Exception("SSL_CTX_new failed");
    if (const char* refused = applyTlsSettings(ctx.get()))
        throw Exception(emptyString + refused + " failed (" + takeTlsErrorText() + ")");
    // Nor does a policy make the service ask clients for certificates.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    // Lets a blocking read carry on after handshake records such as session tickets instead of
    // returning with a retry request.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);

    if (certificateFile.isEmpty()) {
        source_ = internalCertificateFile;
        // The result is ignored: whether the file was just written or existed before, it is loaded
        // below.
        generateCertificate(source_);
    } else {
        source_ = certificateFile;
    }
    // Both files carry certificate and key in PEM blocks; the readers find each block
    // whatever the order (the internal file holds the key first).
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), source_.cstr()) != 1)
        throw Exception(emptyString + "cannot load the certificate from " + source_ + " (" +
                        takeTlsErrorText() + ")");
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), source_.cstr(), SSL_FILETYPE_PEM) != 1)
        throw Exception(emptyString + "cannot load the private key from " + source_ + " (" +
                        takeTlsErrorText() + ")");
    if (SSL_CTX_check_private_key(ctx.get()) != 1)
        throw Exception(emptyString + "the private key in " + source_ +
                        " does not belong to its certificate");
    ctx_ = ctx.release();
}

TLSContext::~TLSContext() {
    SSL_CTX_free(ctx_);
}

TLSContext& TLSContext::process(const String& certificateFile,
                                const String& internalCertificateFile) {
    // A mutex rather than a once-flag: a creation that fails must leave the next caller
    // free to try again.
    static Mutex lock;
    static TLSContext* instance = nullptr;
    // Held through key generation and loading, so first callers arriving together wait for one
    // creation.
    MutexLock guard(lock);
    if (!instance) {
        try {
            instance = new TLSContext(certificateFile, internalCertificateFile);
        } catch (const Exception& e) {
            Log::the().log(1, emptyString + "TLSContext: " + e.getMessage());
            throw;
        }
        Log::the().log(3,
                       emptyString + "TLSContext: certificate and key from " + instance->source());
    }
    return *instance;
}
