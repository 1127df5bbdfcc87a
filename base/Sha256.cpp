/*
 * Computes SHA-256 digests in the caller's thread or, for long streams, partly on a worker thread.
 * StreamDigest keeps one running sum: the caller feeds it directly at first, then starts the
 * worker and from there only fills blocks, which travel through queue_ and return through spare_
 * for reuse. One condition variable serves both directions, so its waiters test their own
 * conditions. hex() joins the worker before it reads the sum, so the two threads do not use it at
 * once.
 */
#include "base/Sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "base/FileDescriptor.h"

struct Sha256::Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    if (!context_->ctx || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t length) {
    if (length > 0) EVP_DigestUpdate(context_->ctx, data, length);
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_->ctx, digest, &size);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (unsigned int i = 0; i < size; i++) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr);
    return text;
}

std::string Sha256::ofFile(const std::string& path) {
    FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.isOpen()) return std::string();
    Sha256 sum;
    static constexpr size_t kBlock = 1 << 16;
    std::unique_ptr<char[]> buffer(new char[kBlock]);
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.get(), kBlock);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string();
        // An empty file gets here at once and still yields a 64-digit digest, unlike the empty
        // result of a failed read.
        if (n == 0) break;
        sum.update(buffer.get(), static_cast<size_t>(n));
    }
    return sum.hex();
}

StreamDigest::StreamDigest() = default;

StreamDigest::~StreamDigest() {
    stop();
}

void StreamDigest::stop() {
    if (!worker_.joinable()) return;
    {
        MutexLock hold(mutex_);
        // Set under the lock, so that the worker cannot miss it between testing its condition and
        // going to sleep.
        ending_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

void StreamDigest::update(const void* data, size_t length) {
    if (length == 0) return;
    const char* bytes = static_cast<const char*>(data);
    if (!worker_.joinable()) {
        // A total of exactly 1048576 bytes stays inline. The update that would pass it goes to the
        // worker whole, and worker_ being joinable keeps later updates off this path.
        if (inlineBytes_ + length <= kInlineBytes) {
            sum_.update(data, length);
            inlineBytes_ += length;
            return;
        }
        filling_.reserve(kBlock);
        worker_ = std::thread([this] { run(); });
    }
    while (length > 0) {
        // With an empty block, 300 KiB is split into 256 KiB handed over and 44 KiB left in
        // filling_ for the next update or hex().
        const size_t n = std::min(length, kBlock - filling_.size());
        filling_.insert(filling_.end(), bytes, bytes + n);
        bytes += n;
        length -= n;
        if (filling_.size() == kBlock) handOver();
    }
}

void StreamDigest::handOver() {
    std::vector<char> next;
    {
        MutexLock hold(mutex_);
        hold.wait(changed_, [this]() VZ_REQUIRES(mutex_) { return queue_.size() < kQueued; });
        queue_.push_back(std::move(filling_));
        if (!spare_.empty()) {
            next = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    changed_.notify_all();
    // A recycled block keeps its capacity through clear(), so reserve() allocates only when no
    // spare was there.
    next.clear();
    next.reserve(kBlock);
    filling_ = std::move(next);
}

void StreamDigest::run() {
    for (;;) {
        std::vector<char> block;
        {
            MutexLock hold(mutex_);
            hold.wait(changed_,
                      [this]() VZ_REQUIRES(mutex_) { return !queue_.empty() || ending_; });
            if (queue_.empty()) return;
            block = std::move(queue_.front());
            queue_.pop_front();
        }
        changed_.notify_all();
        // Hashed outside the lock, so that the caller can queue further blocks meanwhile.
        sum_.update(block.data(), block.size());
        MutexLock hold(mutex_);
        if (spare_.size() < kQueued) spare_.push_back(std::move(block));
    }
}

std::string StreamDigest::hex() {
    if (worker_.joinable() && !filling_.empty()) handOver();
    stop();  // the worker empties the queue before it ends
    return sum_.hex();
}
