// Announcement: what the service tells the network about itself through DNS-SD: the instance
// name, the port and the TXT records of the one service type "_vizurarod._tcp".
//
// The TXT records, in this order: "version=" the service's version, "tls=1" when clients may
// switch to TLS (the SSL item), "writers=N" the writers found, "dvd=1" when one of them
// writes DVDs, "anon=0" or "anon=1" (anonymousUse), "status=/status.json" the path of the
// machine-readable status on the same port.
//
// A plain value; fromConfig reads the items "announceName", "SSL" and "anonymousUse" and the
// writer table (without a lock, as the status page does: it changes only during a reload).
#pragma once

#include <string>
#include <vector>

class Config;

struct Announcement {
    static constexpr const char* kServiceType = "_vizurarod._tcp";
    // DNS-SD instance names are one DNS label: 63 bytes at most.
    static constexpr size_t kMaxNameBytes = 63;

    std::string name;
    int port = 0;
    std::vector<std::string> txt;  // "key=value"

    static Announcement fromConfig(const Config& config, int port, const std::string& version);
    // The name cut to kMaxNameBytes without splitting a UTF-8 sequence; "VIZurarod" for an
    // empty one.
    static std::string instanceName(const std::string& wanted);

    bool operator==(const Announcement&) const = default;
};
