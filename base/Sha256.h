// SHA-256 digests through OpenSSL's EVP interface, fed piece by piece; hex() gives the
// lower-case hexadecimal text that sha256sum prints and ends the digest.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, size_t length);
    std::string hex();

    // The digest of a whole file (following links); empty when it cannot be read.
    static std::string ofFile(const std::string& path);

  private:
    struct Context;
    std::unique_ptr<Context> context_;
};
