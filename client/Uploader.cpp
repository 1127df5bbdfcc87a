/*
 * Sends a list of entries over one connection without waiting for each reply. run drops what the
 * journal holds and passes the rest to sendEntry, which queues the command and, for files and
 * tracks, the data. A command leaves a record at the back of pending_ and readOne takes the front
 * one for a final reply, so both must keep the same order. Small pieces gather in out_, while
 * large file data goes straight to the client once out_ is flushed. run does not reset the
 * counters, so a second run on one object would add to them.
 */
#include "client/Uploader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/FileDescriptor.h"
#include "client/Interrupt.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBufferBytes = 256 * 1024;
constexpr size_t kChunk = 1 << 20;

// Only the permission bits are kept, so 0100644 becomes "644", without a leading zero.
std::string octal(mode_t mode) {
    char text[16];
    snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

Uploader::Uploader(CommandClient& client, EventSink& events, UploadJournal* journal,
                   const Options& options)
    : client_(client), events_(events), journal_(journal), options_(options) {}

UploadStats Uploader::run(const std::vector<UploadEntry>& entries) {
    // The clock starts before any digest is computed, so the reported seconds and the rate limit
    // count that time too.
    start_ = Clock::now();
    std::vector<std::pair<const UploadEntry*, std::string>> toSend;
    for (const UploadEntry& e : entries) {
        std::string md5;
        if (options_.checksum && e.kind != UploadEntry::Kind::kDirectory)
            md5 = md5OfFile(e.localPath);
        // Directories are never skipped: readOne does not record them, so they are announced again
        // on a resume.
        if (journal_ && e.kind != UploadEntry::Kind::kDirectory && journal_->holds(e, md5)) {
            stats_.skipped++;
            continue;
        }
        // Only a pointer is kept, here and in pending_, so entries must stay alive and unchanged
        // until run returns.
        toSend.emplace_back(&e, md5);
        total_ += e.size;
    }
    int64_t files = 0;
    for (const auto& sent : toSend) files += sent.first->kind != UploadEntry::Kind::kDirectory;
    events_.emit({{"event", "upload"},
                  {"files", files},
                  {"directories", static_cast<int64_t>(toSend.size()) - files},
                  {"bytes", total_},
                  {"skipped", stats_.skipped}});
    for (const auto& [entry, md5] : toSend) {
        stopWhenInterrupted();
        sendEntry(*entry, md5);
        readAvailable();
        progress(false);
    }
    // Commands still in out_ would never be answered, and the loop below would wait for their
    // replies without end.
    flush();
    while (!pending_.empty()) {
        stopWhenInterrupted();
        readOne();
    }
    stats_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    progress(true);
    events_.emit({{"event", "upload-done"},
                  {"files", stats_.files},
                  {"skipped", stats_.skipped},
                  {"bytes", stats_.bytes},
                  {"seconds", stats_.seconds}});
    return stats_;
}

void Uploader::sendEntry(const UploadEntry& e, const std::string& md5) {
    const int level = options_.protocolLevel;
    switch (e.kind) {
        case UploadEntry::Kind::kDirectory:
            queue("mkdir " + CommandClient::encodeArgument(e.remotePath, level) + " " +
                  octal(e.mode) + " " + std::to_string(e.mtime) + "\n");
            break;
        case UploadEntry::Kind::kFile:
            queue("putFile " + CommandClient::encodeArgument(e.remotePath, level) + " " +
                  std::to_string(e.size) + " " + octal(e.mode) + " " + std::to_string(e.mtime) +
                  "\n");
            break;
        case UploadEntry::Kind::kTrack:
            queue("putTrack " + e.trackKind + " " + std::to_string(e.size) + "\n");
            break;
    }
    // Recorded before the data goes out, because readAvailable inside sendFileData may already
    // meet the reply to this command, for example an early refusal.
    pending_.push_back({&e, md5});
    if (e.kind != UploadEntry::Kind::kDirectory) sendFileData(e);
    // The 513th open command flushes out_ and then reads replies until 256 are left, so the next
    // 256 commands go out without a wait here.
    if (pending_.size() > kWindow) {
        flush();
        while (pending_.size() > kWindow / 2) readOne();
    }
}

// The announced number of bytes goes out whatever happens to the file meanwhile: a file that
// shrank is filled up with zeros, so that the command stream stays in step, and reported.
void Uploader::sendFileData(const UploadEntry& e) {
    FileDescriptor fd(open(e.localPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.isOpen()) {
        // The command is out already: keep the stream in step, then report the file.
        std::string zeros(static_cast<size_t>(std::min<int64_t>(e.size, kChunk)), '\0');
        for (int64_t left = e.size; left > 0; left -= static_cast<int64_t>(zeros.size()))
            queue(std::string_view(zeros.data(), static_cast<size_t>(std::min<int64_t>(
                                                     left, static_cast<int64_t>(zeros.size())))));
        throw InputError(e.localPath + ": " + strerror(errno));
    }
    posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    int64_t left = e.size;
    bool shrank = false;
    std::vector<char> buffer;
    while (left > 0) {
        stopWhenInterrupted();
        // With 100000 bytes in out_ a file of 100000 joins them (200000 is within 262144), while
        // one of 200000 does not fit and takes the path below after a flush.
        if (e.size < static_cast<int64_t>(kBufferBytes) &&
            out_.size() + static_cast<size_t>(left) <= kBufferBytes) {
            // Small files go into the output buffer with their neighbours' commands.
            size_t at = out_.size();
            out_.resize(at + static_cast<size_t>(left));
            size_t got = 0;
            while (got < static_cast<size_t>(left)) {
                ssize_t n = read(fd.get(), out_.data() + at + got, static_cast<size_t>(left) - got);
                if (n < 0 && errno == EINTR) continue;
                // End of file and a read error are treated alike: the rest becomes zeros.
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            if (got < static_cast<size_t>(left)) {
                memset(out_.data() + at + got, 0, static_cast<size_t>(left) - got);
                shrank = true;
            }
            queued_ += left;
            left = 0;
            break;
        }
        // The file's command may still be in out_ and has to reach the server before its data,
        // which bypasses that buffer.
        flush();
        if (buffer.empty()) buffer.resize(kChunk);
        size_t want = static_cast<size_t>(std::min<int64_t>(left, kChunk));
        // Once short, the file is not read again: if it grew meanwhile, its new bytes would land
        // behind the zeros.
        ssize_t n = shrank ? 0 : read(fd.get(), buffer.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            shrank = true;
            memset(buffer.data(), 0, want);
            n = static_cast<ssize_t>(want);
        }
        client_.sendData(std::string_view(buffer.data(), static_cast<size_t>(n)));
        left -= n;
        queued_ += n;
        throttle();
        readAvailable();
        progress(false);
    }
    if (shrank) throw InputError(e.localPath + ": the file shrank while it was sent");
}

void Uploader::queue(std::string_view bytes) {
    out_.append(bytes);
    if (out_.size() >= kBufferBytes) flush();
}

void Uploader::flush() {
    if (out_.empty()) return;
    client_.sendData(out_);
    out_.clear();
    throttle();
}

// With a byte rate limit the sender sleeps whenever it is ahead of it.
void Uploader::throttle() {
    // Only file data counts, not commands. At 1000000 bytes per second, 3000000 bytes queued after
    // 2 seconds are due at 3, so the sender sleeps about 1 second in naps of 0.1.
    if (options_.bytesPerSecond <= 0) return;
    const double due = static_cast<double>(queued_) / static_cast<double>(options_.bytesPerSecond);
    const double now = std::chrono::duration<double>(Clock::now() - start_).count();
    // In short naps, so that a Ctrl-C is seen at once.
    for (double left = due - now; left > 0; left -= 0.1) {
        stopWhenInterrupted();
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, 0.1)));
    }
}

void Uploader::stopWhenInterrupted() {
    if (interrupt::count() > 0) throw UploadInterrupted("upload interrupted");
}

void Uploader::readAvailable() {
    while (!pending_.empty() && client_.hasInput(0)) readOne();
}

void Uploader::readOne() {
    for (;;) {
        std::string line = client_.readLine();
        if (!CommandClient::isFinalLine(line)) continue;  // no messages are expected here
        if (pending_.empty()) return;
        Pending done = pending_.front();
        pending_.pop_front();
        const UploadEntry& e = *done.entry;
        if (!line.starts_with("OK")) {
            // The text after the first blank; a reply without a blank gives an empty text.
            const std::string text =
                line.substr(line.find(' ') == std::string::npos ? line.size() : line.find(' ') + 1);
            const std::string name =
                e.kind == UploadEntry::Kind::kTrack ? e.localPath : e.remotePath;
            throw UploadRefused("the server refused " + name + ": " + text);
        }
        if (e.kind == UploadEntry::Kind::kDirectory) return;
        stats_.files++;
        stats_.bytes += e.size;
        if (journal_) journal_->record(e, done.md5);
        events_.emit({{"event", "file"},
                      {"path", e.kind == UploadEntry::Kind::kTrack ? e.localPath : e.remotePath},
                      {"bytes", e.size}});
        return;
    }
}

// At most one event per 250 ms unless forced. With 50 of 200 MB queued after 10 seconds the rate
// is 5 MB per second and 30 seconds are left; -1 stands for a rate of 0, when no estimate exists.
void Uploader::progress(bool force) {
    auto now = Clock::now();
    if (!force && now - lastProgress_ < std::chrono::milliseconds(250)) return;
    lastProgress_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double rate = elapsed > 0 ? static_cast<double>(queued_) / elapsed : 0;
    const double left = rate > 0 ? static_cast<double>(total_ - queued_) / rate : -1;
    events_.emit({{"event", "upload-progress"},
                  {"sent", queued_},
                  {"total", total_},
                  {"rate", rate},
                  {"secondsLeft", left}});
}
