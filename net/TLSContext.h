// The TLS server context of the command protocol and the service's own certificate.
//
// A TLSContext owns one OpenSSL server context: the version-flexible server method with
// the choices of TLSSettings.h, whatever the system's OpenSSL configuration says (TLS 1.2
// and 1.3 only, SSL 3, TLS 1.0 and 1.1 are never offered; TLS 1.2 only with ECDHE key
// exchange and AEAD ciphers; security level 2), no client certificates, automatic retry,
// and one certificate chain with its private key. The key is never built into the
// program: it comes either from the administrator's certificate file or from the internal
// certificate file, which is generated (a self-signed RSA certificate, mode 0600, created
// exclusively so that it is never readable by others, not even briefly) when it does not
// exist yet.
//
// process() holds the one context of the service: the first successful call creates it
// from the source it names, every later call returns the same context whatever it
// names (a changed certificate takes effect at the next start). A failed creation
// raises Exception and leaves no context behind, so the next connection tries again.
// The process context is never destroyed; connection threads may still use it while
// the process ends.
//
// Threads: process() may be called from any thread; creation happens once. The
// context is read-only after construction and shared by all connections.
#pragma once

#include <openssl/types.h>

#include "base/String.h"

class TLSContext {
  public:
    // Validity of a generated certificate.
    static constexpr int kGeneratedValidityDays = 10 * 365;

    // Loads certificate chain and key from certificateFile (one PEM file) or, when it is
    // empty, from internalCertificateFile, generating that first when it is missing.
    // Raises "SSL_CTX_new failed", the refused OpenSSL call + " failed (...)" when the
    // library lacks a choice of TLSSettings.h, or a message naming the file that could not
    // be used.
    TLSContext(const String& certificateFile, const String& internalCertificateFile);
    ~TLSContext();
    TLSContext(const TLSContext&) = delete;
    TLSContext& operator=(const TLSContext&) = delete;

    SSL_CTX* get() const { return ctx_; }
    // The file the certificate and key came from.
    const String& source() const { return source_; }

    // The process-wide context (see the header comment).
    static TLSContext& process(const String& certificateFile,
                               const String& internalCertificateFile);

    // Writes a new private key and a self-signed certificate for it (PEM, key block
    // first) into path, created with mode 0600; an existing file is left alone.
    // Returns true when the file was written, false when it existed already; raises
    // Exception when it cannot be made. Logs the generation at level 1.
    static bool generateCertificate(const String& path);

  private:
    SSL_CTX* ctx_;
    String source_;
};

// The newest OpenSSL error of this thread as text ("" when there is none); clears the
// thread's error queue.
String takeTlsErrorText();
