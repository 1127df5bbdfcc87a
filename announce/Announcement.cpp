/*
 * Builds the value that Announcer publishes and compares with its last one; name, flags and writer
 * counts are all gathered inside one readSettled call, and the name is cut to fit on the way.
 */
#include "announce/Announcement.h"

#include "config/Config.h"
#include "config/Device.h"

namespace {

bool writesDvd(const Device& device) {
    // Relies on the order of the kinds in Device: each one from kDVDR up to kKindCount counts as
    // DVD.
    for (int k = Device::kDVDR; k < Device::kKindCount; k++)
        if (device.speeds[k] > 0) return true;
    return false;
}

}  // namespace

std::string Announcement::instanceName(const std::string& wanted) {
    if (wanted.empty()) return "VIZurarod";
    if (wanted.size() <= kMaxNameBytes) return wanted;
    // With a two-byte character at bytes 62 and 63, wanted[63] is a continuation byte, so end
    // drops to 62 and the whole character goes.
    size_t end = kMaxNameBytes;
    // Back to the first byte of a sequence: continuation bytes are 10xxxxxx.
    while (end > 0 && (static_cast<unsigned char>(wanted[end]) & 0xC0) == 0x80) end--;
    return wanted.substr(0, end);
}

Announcement Announcement::fromConfig(const Config& settled, int port, const std::string& version) {
    Announcement a;
    // The announcer's thread runs while a reload may be detecting the writers anew.
    settled.readSettled([&](const Config& config) {
        a.name = instanceName(config.getActiveValue("announceName").str());
        a.port = port;
        int writers = 0;
        bool dvd = false;
        for (int i = 0; i < config.writersFound && i < Config::kMaxWriters; i++) {
            const Device& device = config.writers[i];
            // A skipped entry adds to neither "writers=" nor "dvd=1".
            if (device.no < 1 || device.isReadOnly()) continue;
            writers++;
            dvd = dvd || writesDvd(device);
        }
        // Keep the order fixed: Announcer compares the lists element by element, so a reordering
        // counts as a change.
        a.txt.push_back("version=" + version);
        if (config.getActiveBoolean("SSL")) a.txt.push_back("tls=1");
        a.txt.push_back("writers=" + std::to_string(writers));
        if (dvd) a.txt.push_back("dvd=1");
        a.txt.push_back(std::string("anon=") +
                        (config.getActiveBoolean("anonymousUse") ? "1" : "0"));
        a.txt.push_back("status=/status.json");
    });
    return a;
}
