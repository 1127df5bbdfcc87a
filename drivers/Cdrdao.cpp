#include "drivers/Cdrdao.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/Exception.h"
#include "base/StringTokenizer.h"
#include "log/Log.h"

namespace {

const Device& writerOf(const Config& config, int writer) {
    if (writer < 0 || writer >= Config::kMaxWriters)
        throw Exception(emptyString + "Internal error: no writer " + writer);
    return config.writers[writer];
}

}  // namespace

Cdrdao::Cdrdao(MediumInfo* medium, const Config& config)
    : Process(config.getToolPath("cdrdao"), config.getActiveValue("logDir")), medium_(medium) {}

const char* Cdrdao::readLine(int timeoutSeconds) {
    const char* line = Process::readLine(timeoutSeconds);
    if (line) parse(line);
    return line;
}

void Cdrdao::parse(const char* line) {
    lineKind_ = kOtherLine;
    if (strncmp(line, "ERROR: ", 7) == 0) {
        const char* text = line + 7;
        const char* open = strchr(text, '(');
        const char* close = open ? strchr(open, ')') : nullptr;
        if (strncmp(text, "Sense Code", 10) == 0 && close) {
            if (senseText_.isEmpty())
                senseText_ =
                    String(std::string_view(open + 1, static_cast<size_t>(close - open - 1)));
        } else if (firstError_.isEmpty()) {
            firstError_ = String(text);
        }
        return;
    }
    int track = 0, control = 0;
    if (sscanf(line, "%d DATA %d", &track, &control) == 2) {
        if (medium_ && track == 1) medium_->dataTrack = true;
        return;
    }
    int written = 0, total = 0, buffer = 100;
    const int n = sscanf(line, "Wrote %d of %d MB (Buffer %d", &written, &total, &buffer);
    if (n >= 2) {
        mbWritten_ = written;
        mbTotal_ = total;
        bufferPercent_ = n >= 3 ? buffer : 100;
        lineKind_ = kProgress;
    }
}

int Cdrdao::percentWritten() const {
    if (mbTotal_ == 0) return 100;
    const int64_t percent = static_cast<int64_t>(mbWritten_) * 100 / mbTotal_;
    return static_cast<int>(percent < 0 ? 0 : percent > 100 ? 100 : percent);
}

std::vector<String> cdrdaoCopyArgs(const CdrdaoCopy& request, const Config& config) {
    std::vector<String> args = {"copy", "-n"};
    std::string words = config.getActiveValue("cdrdaoArgs").str();
    const size_t id = words.find("${ID}");
    if (id != std::string::npos) words.replace(id, 5, std::to_string(request.targetWriter));
    StringTokenizer tokens(words.c_str(), " \t");
    while (tokens.hasMoreTokens()) args.emplace_back(tokens.nextToken());
    if (request.laserOff || !config.laser) args.emplace_back("--simulate");
    args.emplace_back("--speed");
    const int speed = request.speed > 0 ? request.speed : config.getActiveInt("defaultSpeed");
    args.push_back(emptyString + speed);
    args.emplace_back("-v");
    args.emplace_back("2");
    args.emplace_back("--source-device");
    args.push_back(writerOf(config, request.sourceWriter).writer);
    args.emplace_back("--device");
    args.push_back(writerOf(config, request.targetWriter).writer);
    return args;
}

void run_cdrdaoCopy(const CdrdaoCopy& request, DriverEvents& events, const String& toolLog,
                    const Config& config) {
    WriterSlot& target = WriterSlot::at(request.targetWriter);
    WriterSlot& source = WriterSlot::at(request.sourceWriter);
    target.startTime = time(nullptr);
    target.percent = 100;
    target.secondPercent = 0;
    target.state = SlotState::kWriting;
    Log::the().log(4, "Server::run_cdrdaoCopy");

    Cdrdao cdrdao(&target.medium, config);
    for (const String& arg : cdrdaoCopyArgs(request, config)) cdrdao.addArg(arg);
    cdrdao.logCommandLine();
    cdrdao.setLogFile(toolLog.isEmpty() ? nullptr : toolLog.cstr());
    cdrdao.start();
    while (const char* line = cdrdao.readLine(0)) {
        events.toolLine("CDRECORD", String(line));
        if (cdrdao.lineKind() != Cdrdao::kProgress) continue;
        events.hint(emptyString + "Track 01: " + cdrdao.mbWritten() + " of " + cdrdao.mbTotal());
        target.secondPercent = cdrdao.percentWritten();
        target.percent = cdrdao.bufferPercent();
        source.secondPercent = target.secondPercent.load();
    }
    if (cdrdao.getResult() == 0) return;
    const String text = cdrdao.errorText();
    throw Exception(text.isEmpty() ? String("cdrdao failed") : text);
}
