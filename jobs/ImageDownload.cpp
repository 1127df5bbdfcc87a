#include "jobs/ImageDownload.h"

#include <dirent.h>
#include <fcntl.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exception.h"
#include "config/Config.h"
#include "drivers/DriverEvents.h"
#include "drivers/Mkisofs.h"
#include "jobs/SessionEvents.h"
#include "log/Log.h"
#include "protocol/JobConnection.h"

namespace {

// Sectors read from mkisofs and written to the client at a time: large writes, and the
// client's line is looked at every megabyte.
constexpr size_t kBlockSectors = 512;
constexpr size_t kSector = ImageStream::kSectorSize;
constexpr size_t kPipeBytes = 1 << 20;

// The session's first track ("track001", the data tree), or "" when it has none.
String firstTrack(const String& directory) {
    String found;
    DIR* dir = opendir(directory.cstr());
    if (!dir) return found;
    while (dirent* entry = readdir(dir)) {
        std::string_view name(entry->d_name);
        int number = 0;
        if (name.substr(0, 5) != "track" || name.ends_with(".inf")) continue;
        if (sscanf(entry->d_name, "track%d", &number) != 1 || number != 1) continue;
        found = emptyString + directory + "/" + entry->d_name;
        break;
    }
    closedir(dir);
    return found;
}

void appendNumbered(std::string& out, int code, std::string_view text) {
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, code).ptr;
    out.append(digits, end);
    out += ' ';
    out.append(text);
    out += '\n';
}

void appendSectorLine(std::string& out, int number) {
    char text[32] = "sector ";
    auto end = std::to_chars(text + 7, text + sizeof text, number).ptr;
    appendNumbered(out, 701, std::string_view(text, static_cast<size_t>(end - text)));
}

// Numbered lines and the sectors after them, waiting for one write to the client. The
// sectors stay where they were read; only the lines are copied.
class Outgoing {
  public:
    explicit Outgoing(JobConnection& connection) : connection_(connection) {
        lines_.reserve(kBlockSectors * 24);
        entries_.reserve(kBlockSectors);
        parts_.reserve(2 * kBlockSectors);
    }
    std::string& lines() { return lines_; }
    // The lines appended since the last entry, then sector (may be null).
    void entry(const char* sector) {
        entries_.push_back({lineEnd_, lines_.size(), sector});
        lineEnd_ = lines_.size();
    }
    void flush() {
        if (lineEnd_ != lines_.size()) entry(nullptr);
        if (entries_.empty()) return;
        for (const Entry& e : entries_) {
            parts_.emplace_back(lines_.data() + e.lineStart, e.lineEnd - e.lineStart);
            if (e.sector) parts_.emplace_back(e.sector, kSector);
        }
        connection_.sendParts(parts_);
        lines_.clear();
        entries_.clear();
        parts_.clear();
        lineEnd_ = 0;
    }

  private:
    struct Entry {
        size_t lineStart, lineEnd;
        const char* sector;
    };
    JobConnection& connection_;
    std::string lines_;
    size_t lineEnd_ = 0;
    std::vector<Entry> entries_;
    std::vector<std::string_view> parts_;
};

}  // namespace

void createISOImage(JobConnection& connection, Config& config, const String& identifier,
                    const String& directory) {
    const String data = firstTrack(directory);
    Log& log = Log::the();
    log.log(2, emptyString + "Server::createISOImage() " + data);
    connection.message("HINT", "writer reserved");
    connection.message("HINT", "CD detected");
    connection.message("HINT", "making image");

    SessionEvents events(connection);
    ImageBuilder builder(config, events, mkisofsRequestFor(connection, config, data, time(nullptr)),
                         nullptr, "");
    std::unique_ptr<ImageStream> image = builder.startImageStream();
    // mkisofs goes on while the block before is written to the client. Where the system
    // refuses the size the pipe keeps its own.
    fcntl(image->process().getOutFd(), F_SETPIPE_SZ, static_cast<int>(kPipeBytes));
    ImageTransfer transfer(config.getActiveInt("transferLimitMB"));

    std::vector<char> block(kBlockSectors * kSector);
    Outgoing out(connection);
    for (;;) {
        if (connection.wasCancelled(0)) {
            image->process().terminate();
            throw Exception("image download cancelled");
        }
        // Lines that mkisofs prints while it is read go out between whole blocks.
        const size_t sectors = image->read(block.data(), kBlockSectors);
        if (sectors == 0) break;
        for (size_t i = 0; i < sectors; i++) {
            const char* sector = block.data() + i * kSector;
            ImageTransfer::Step step;
            try {
                step = transfer.next(sector);
            } catch (const Exception&) {
                out.flush();  // the sectors before the limit were the client's
                throw;
            }
            switch (step.kind) {
                case ImageTransfer::Kind::kSkip:
                    break;
                case ImageTransfer::Kind::kPlaceholder:
                    appendNumbered(out.lines(), 702, step.placeholder.view());
                    break;
                case ImageTransfer::Kind::kData:
                    appendSectorLine(out.lines(), step.sectorNumber);
                    out.entry(sector);
                    break;
            }
        }
        out.flush();
    }
    if (image->result() != 0) throw Exception("can't make CD-image");
    log.log(3, emptyString + "sectors = " + transfer.sectors());
    log.log(3, "image complete");
    connection.ok("cdrecord success");
}
