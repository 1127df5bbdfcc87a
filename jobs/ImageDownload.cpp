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
#include "protocol/Server.h"
#include "service/Log.h"
#include "tools/drivers/DriverEvents.h"
#include "tools/drivers/Mkisofs.h"

namespace {

// Sectors read from mkisofs and written to the client at a time: large writes, and the
// client's line is looked at every megabyte.
constexpr size_t kBlockSectors = 512;
constexpr size_t kSector = ImageStream::kSectorSize;
constexpr size_t kPipeBytes = 1 << 20;

// The driver's reports go to the client of the session.
class SessionEvents final : public DriverEvents {
  public:
    explicit SessionEvents(Server& server) : server_(server) {}
    void hint(const String& text) override { server_.message("HINT", text); }
    // The session drops the lines of a tool the client did not ask to see.
    void toolLine(const char* kind, const String& line) override { server_.message(kind, line); }
    void progress(int percent) override { server_.messagef("HINT", "percentDone %d", percent); }
    bool cancelled() override { return server_.wasCancelled(0); }

  private:
    Server& server_;
};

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

MkisofsRequest requestFor(Server& server, const String& dataDirectory) {
    const BurnOptions options = server.optionsSnapshot();
    MkisofsRequest request;
    request.dataDirectory = dataDirectory;
    request.volumeID = options.volumeID;
    request.bootImage = options.bootImage;
    request.hfs = options.HFS != 0;
    request.joliet = options.joliet != 0;
    request.rockRidge = options.rockRidge != 0;
    request.udf = options.UDF != 0;
    request.blankTOC = options.blankTOC != 0;
    request.hideContents = options.hideContents != 0;
    // The key that write protection puts in front of the preparer text.
    request.mediumKey =
        options.writeProtectionKey.isEmpty() ? options.acceptKey : options.writeProtectionKey;
    request.userName = server.userId();
    request.jobStart = time(nullptr);
    return request;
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

// Numbered lines and sector bytes waiting for one write to the client.
class Outgoing {
  public:
    explicit Outgoing(Server& server) : server_(server) {
        bytes_.reserve(kBlockSectors * (kSector + 24));
    }
    std::string& bytes() { return bytes_; }
    void flush() {
        if (bytes_.empty()) return;
        server_.sendBytes(bytes_);
        bytes_.clear();
    }

  private:
    Server& server_;
    std::string bytes_;
};

}  // namespace

void createISOImage(Server& server, const String& identifier, const String& directory) {
    const String data = firstTrack(directory);
    Log& log = Log::the();
    log.log(2, emptyString + "Server::createISOImage() " + data);
    server.message("HINT", "writer reserved");
    server.message("HINT", "CD detected");
    server.message("HINT", "making image");

    Config& config = Config::the();
    SessionEvents events(server);
    ImageBuilder builder(config, events, requestFor(server, data), nullptr, "");
    std::unique_ptr<ImageStream> image = builder.startImageStream();
    // mkisofs goes on while the block before is written to the client. Where the system
    // refuses the size the pipe keeps its own.
    fcntl(image->process().getOutFd(), F_SETPIPE_SZ, static_cast<int>(kPipeBytes));
    ImageTransfer transfer(config.getActiveInt("transferLimitMB"));

    std::vector<char> block(kBlockSectors * kSector);
    Outgoing out(server);
    for (;;) {
        if (server.wasCancelled(0)) {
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
                    appendNumbered(out.bytes(), 702, step.placeholder.view());
                    break;
                case ImageTransfer::Kind::kData:
                    appendSectorLine(out.bytes(), step.sectorNumber);
                    out.bytes().append(sector, kSector);
                    break;
            }
        }
        out.flush();
    }
    if (image->result() != 0) throw Exception("can't make CD-image");
    log.log(3, emptyString + "sectors = " + transfer.sectors());
    log.log(3, "image complete");
    server.ok("cdrecord success");
}
