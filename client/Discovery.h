// How quillburn finds servers and reads their state: DNS-SD browsing of "_vizurarod._tcp"
// through the Avahi daemon (libavahi-client), and a plain HTTP GET of each server's
// "/status.json" on its port.
//
// Every function here waits at most its time limit; none keeps state between calls.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/ServerChoice.h"

// Browsing was not possible (no Avahi daemon, no D-Bus system bus).
class DiscoveryError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct FoundService {
    std::string name;     // the instance name
    std::string address;  // HOST:PORT ("[V6]:PORT"), IPv4 preferred
    std::map<std::string, std::string> txt;
};

// The services announced on the network within timeoutMs (fewer when the daemon tells that
// it has reported all it knows and every one is resolved), one per instance name, sorted
// by name. Throws DiscoveryError.
std::vector<FoundService> browseServices(int timeoutMs);

// The body of a 200 answer to "GET path" at HOST:PORT; throws std::runtime_error with the
// reason otherwise (refused, no answer within timeoutMs, another status).
std::string fetchHttp(const std::string& address, const std::string& path, int timeoutMs);

// The state of each server: its status document fetched and parsed (problem set when that
// failed). Names are the announced ones, or the addresses.
std::vector<ServerState> surveyServers(const std::vector<FoundService>& services, int timeoutMs);
