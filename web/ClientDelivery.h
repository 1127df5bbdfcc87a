// Delivery of the browser client: the choice between a client page and its information
// page, the store of Web Start arguments for ".jnlp" answers, and the CGI gateway.
//
// JnlpStore: the service's store (made at start-up, handed down; tests make their own) of the
// "<argument>" elements that the next ".jnlp" answers to the same host receive. Each host
// has its own set, so a host waits only behind its own earlier set, never behind another
// host's. Sets older than kUsableSeconds are dropped as others are stored, and at most
// kMaxHosts sets are kept (the oldest goes first). The sets are guarded by its lock
// (jnlpLock); storeFromUri() sleeps without holding it, one second at a time, and asks
// between the sleeps whether its client is still there. At most kMaxWaitingPerHost
// requests of one host and kMaxWaiting in all wait at a time; a request beyond that
// replaces the earlier set at once, as a posted one does.
//
// runCgiProgram: runs a program below the document root without a shell, with an
// environment made only of the gateway's fixed entries (no request header reaches it),
// and collects its output after the status line. Its standard input carries the POST body
// and then ends (at once when there is none). A program that stays silent longer than
// the silence limit ends the exchange; output beyond kMaxCgiOutput ends it too, and the
// program is stopped either way.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/Mutex.h"
#include "base/String.h"

class JnlpStore {
  public:
    // A set is used by its host's ".jnlp" answers for this long after it was stored.
    static constexpr time_t kUsableSeconds = 119;
    // A new set from a request path waits while its host's earlier one is this young.
    static constexpr time_t kWaitSeconds = 10;
    static constexpr size_t kMaxHosts = 1024;
    static constexpr int kMaxWaitingPerHost = 2;
    static constexpr int kMaxWaiting = 8;

    enum class Stored {
        kNoArguments,  // the uri has no ".jnlp?"
        kStored,
        kClientLeft,  // the client left while the request waited; nothing was stored
    };
    // Arguments from a request path: the part after ".jnlp?" becomes one element per
    // "&"-separated piece and the uri is cut after ".jnlp". Waits (1-second sleeps) while
    // the host's earlier set is at most 10 seconds old, unless too many wait already;
    // before each sleep clientLeft (when given) tells whether the client has gone.
    Stored storeFromUri(std::string& uri, const String& host,
                        const std::function<bool()>& clientLeft = nullptr);
    // A posted body (already decoded) as one element; replaces the host's earlier set.
    void storePosted(std::string_view decoded, const String& host);
    // Inserts the host's elements before the first "<argument>" of page when they were
    // stored at most 119 seconds ago; true when inserted.
    bool insertInto(std::string& page, const String& host);

    // For tests: the clock (seconds) and the sleep of the waiting store.
    void setClock(std::function<time_t()> clock, std::function<void()> sleepOneSecond);
    std::string argsForTest(const String& host);

  private:
    struct Arguments {
        std::string args;
        time_t time = 0;
    };
    // Stores args for host, dropping the sets that can no longer be used. Holds lock_.
    void put(const String& host, std::string args) VZ_REQUIRES(lock_);

    Mutex lock_;  // jnlpLock
    std::map<std::string, Arguments> byHost_ VZ_GUARDED_BY(lock_);
    // Requests sleeping in storeFromUri().
    std::map<std::string, int> waitingByHost_ VZ_GUARDED_BY(lock_);
    int waiting_ VZ_GUARDED_BY(lock_) = 0;
    std::function<time_t()> clock_ VZ_GUARDED_BY(lock_) = [] { return time(nullptr); };
    std::function<void()> sleep_ VZ_GUARDED_BY(lock_);
};

namespace clientdelivery {

// The client version the installed archive must carry.
constexpr const char* kClientVersion = "2.6.8";

// The path to serve for a GET or HEAD of a ".html" path: the information pages when the
// client archive, its version marker or the extra archive is missing. httpDir is the
// configured document root.
std::string choosePage(const std::string& uri, const std::string& httpDir);

// Decodes a form body: "+" a blank, "&" a line feed, "%XX" the byte ("_" for non-hex; a
// "%" among the last two bytes stays), CR and CR LF a line feed. With reexamine (the
// ".jnlp" post) a decoded byte is looked at again: CR dropped, "&" a line feed, "+" a
// blank.
std::string decodeFormBody(std::string_view body, bool reexamine);

struct CgiRequest {
    std::string program;      // path of the program (document root + script name)
    std::string method;       // "GET" or "POST"
    std::string uri;          // the request uri
    std::string queryString;  // for GET: after the "?"; empty when none
    bool hasQuery = false;
    std::string input;     // the POST body (at most kMaxCgiInput bytes)
    std::string traceDir;  // the process runner's trace directory
};

constexpr size_t kMaxCgiInput = 1048576;
constexpr size_t kMaxCgiOutput = 16 * 1048576;
constexpr int kCgiSilenceMs = 60 * 1000;

// "HTTP/1.0 200 OK\n" and the program's output.
std::string runCgiProgram(const CgiRequest& request, int silenceMs = kCgiSilenceMs);

}  // namespace clientdelivery
