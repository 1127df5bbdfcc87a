// SHA-256 digests through OpenSSL's EVP interface, fed piece by piece; hex() gives the
// lower-case hexadecimal text that sha256sum prints and ends the digest.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Mutex.h"
#include "base/ThreadSafety.h"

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

// The digest of a stream of arbitrary length: the first kInlineBytes are hashed in the
// caller's thread; beyond them a thread of its own takes over, so that hashing overlaps the
// caller's work. The bytes are copied into a queue of at most kQueued blocks, so a slow
// hash holds the caller back instead of growing memory. Used by one thread (besides its
// own worker).
class StreamDigest {
  public:
    static constexpr size_t kInlineBytes = 1 << 20;
    // Bytes go to the worker in blocks of kBlock, so that handing them over costs little.
    static constexpr size_t kBlock = 256 << 10;
    static constexpr size_t kQueued = 8;

    StreamDigest();
    ~StreamDigest();
    StreamDigest(const StreamDigest&) = delete;
    StreamDigest& operator=(const StreamDigest&) = delete;

    void update(const void* data, size_t length);
    // Waits for the queued bytes; the digest as Sha256::hex() gives it. Once only.
    std::string hex();

  private:
    void run();
    void stop();
    void handOver();

    Sha256 sum_;  // the worker's while it runs
    size_t inlineBytes_ = 0;
    std::vector<char> filling_;  // the block being filled, the caller's
    Mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<char>> queue_ VZ_GUARDED_BY(mutex_);
    std::vector<std::vector<char>> spare_ VZ_GUARDED_BY(mutex_);
    bool ending_ VZ_GUARDED_BY(mutex_) = false;
    std::thread worker_;
};
