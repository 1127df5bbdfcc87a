// The upload of quillburn: the entries of an UploadList sent into the open session of a
// CommandClient, pipelined. Commands and file data go out back to back through one output
// buffer; the replies are read whenever they have arrived, and the client waits for them only
// when more than kWindow commands are unanswered (so that neither side ever blocks writing
// while the other does too). Every "OK" is matched to its command in order; with a journal
// the confirmed files are noted there, and files the journal already holds are skipped.
//
// Failures: a refused command raises UploadRefused with the server's text; the end of the
// connection raises Exception (from CommandClient); a local file that cannot be read raises
// InputError before its command is sent; an interrupt (Ctrl-C) raises UploadInterrupted at
// once, between two pieces of a file: the connection is then out of step and is closed
// (the server keeps a named session with the files it confirmed).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/CommandClient.h"
#include "client/Events.h"
#include "client/UploadJournal.h"
#include "client/UploadList.h"

class UploadRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class UploadInterrupted : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct UploadStats {
    int64_t files = 0;    // sent
    int64_t skipped = 0;  // already on the server
    int64_t bytes = 0;    // sent
    double seconds = 0;
};

class Uploader {
  public:
    static constexpr size_t kWindow = 512;

    struct Options {
        bool checksum = false;       // note (and compare) MD5 digests
        int64_t bytesPerSecond = 0;  // 0: no limit
        int protocolLevel = 6;
    };

    // journal may be null (no resume record).
    Uploader(CommandClient& client, EventSink& events, UploadJournal* journal,
             const Options& options);
    UploadStats run(const std::vector<UploadEntry>& entries);

  private:
    struct Pending {
        const UploadEntry* entry;
        std::string md5;
    };
    void sendEntry(const UploadEntry& entry, const std::string& md5);
    void sendFileData(const UploadEntry& entry);
    void queue(std::string_view bytes);
    void flush();
    void readAvailable();
    void readOne();
    void progress(bool force);
    void throttle();
    void stopWhenInterrupted();

    CommandClient& client_;
    EventSink& events_;
    UploadJournal* journal_;
    Options options_;
    std::string out_;
    std::deque<Pending> pending_;
    UploadStats stats_;
    int64_t total_ = 0;
    int64_t queued_ = 0;  // bytes of file data handed to the connection
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastProgress_;
};
