// How quillburn reaches its server: the address, the TLS choice with its certificate check
// (a CA file, or the fingerprint pinned on first use in a known-hosts file, as SSH does), the
// greeting, the protocol level and the login.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "client/CommandClient.h"

// The connection failed or was lost, or the server's certificate was not trusted.
class ConnectionError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The server refused the login (or anonymous use).
class LoginRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ServerAddress {
    std::string host = "localhost";
    int port = 12411;
    // "HOST", "HOST:PORT", "[V6]:PORT"; throws std::invalid_argument.
    static ServerAddress parse(const std::string& text);
    std::string text() const;
};

struct ConnectOptions {
    ServerAddress address;
    bool tls = false;
    std::string caFile;      // check the certificate against these CAs
    std::string knownHosts;  // else pin its fingerprint in this file
    std::string user;        // empty: anonymous
    std::string password;
    int protocolLevel = 6;
    int timeoutMs = 60 * 1000;
    CommandClient::StopCheck stop;  // ends every wait of the connection (Interrupted)
};

// The lines of a known-hosts file: "HOST:PORT sha256:HEX". Returns the fingerprint recorded
// for the address, or "".
std::string knownFingerprint(const std::string& file, const std::string& address);
void addKnownFingerprint(const std::string& file, const std::string& address,
                         const std::string& fingerprint);

// Connects, checks the certificate, sets the protocol level, tells the server who the client
// is and logs in. notice receives texts for the user (a fingerprint pinned on first use).
std::unique_ptr<CommandClient> connectToServer(const ConnectOptions& options,
                                               void (*notice)(const std::string&));

// The default places: $XDG_CONFIG_HOME/quillburn/config, $XDG_CONFIG_HOME/quillburn/known_hosts.
std::string configDirectory();
