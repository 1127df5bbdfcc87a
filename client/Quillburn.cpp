// quillburn: the command-line client of the writing server. Verbs, options and exit codes are
// described in quillburn.1 and in the README.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "client/CommandClient.h"
#include "client/Connect.h"
#include "client/Discovery.h"
#include "client/Events.h"
#include "client/FollowerRecord.h"
#include "client/Interrupt.h"
#include "client/JobFollower.h"
#include "client/ServerChoice.h"
#include "client/UploadJournal.h"
#include "client/UploadList.h"
#include "client/Uploader.h"
#include "codec/CommandCodec.h"

namespace {

constexpr const char* kVersion = "1.0";

// Exit codes (quillburn.1, README).
enum Exit : int {
    kDone = 0,
    kJobFailed = 1,
    kUsage = 2,
    kBadInput = 3,
    kConnection = 4,
    kLogin = 5,
    kCancelled = 6,
    // The job itself succeeded, yet fewer discs came out than were ordered; raised by finishJob().
    kFewerCopies = 7,
};

// Carries the exit code along with the message, so that a step at any depth can end the run:
// main() catches it, returns the code and prints the text. The codes are those of Exit.
class Failure : public std::runtime_error {
  public:
    Failure(int code, const std::string& text) : std::runtime_error(text), code(code) {}
    int code;
};

// Filled by the option parser in main() and held by reference in Run, so it has to outlive each
// Run. medium and candidates are no options of their own: main() copies the first from
// BurnSettings and fills the second before the verb starts.
struct Settings {
    std::string server = "localhost";
    std::string user;
    std::string passwordFile;
    // Below 0 when not given. A descriptor that was given takes precedence over passwordFile.
    int passwordFd = -1;
    bool tls = false;
    std::string caFile;
    std::string knownHosts;
    bool json = false;
    bool verbose = false;
    int timeoutSeconds = 3;               // browsing and reading the servers' status
    std::string medium;                   // the job's, for the choice of a server
    std::vector<ServerState> candidates;  // --server auto or a list, in the order to try
};

// --server auto, or a comma-separated list of servers.
bool manyServers(const std::string& server) {
    return server == "auto" || server.find(',') != std::string::npos;
}

// One set of options shared by the subcommands: each registers the ones that apply to it, and the
// rest keep these defaults. An empty string or a zero therefore means not given, and
// setBurnOptions() sends no command for it.
struct BurnSettings {
    std::vector<std::string> paths;
    bool audio = false;
    std::string image;
    std::string medium;
    int speed = 0;
    int copies = 0;
    std::string volumeId;
    bool noJoliet = false;
    bool noRockRidge = false;
    bool udf = false;
    bool hfs = false;
    std::string bootImage;
    bool multi = false;
    bool verify = false;
    bool dao = false;
    bool overburn = false;
    std::string writeProtection;
    std::string acceptKey;
    std::string writer;
    bool offline = false;
    std::string session;
    bool resume = false;
    bool checksum = false;
    bool checksums = false;  // the manifest on the disc
    bool followLinks = false;
    bool dryRun = false;
    std::string bwlimit;
    std::vector<std::string> placeholders;  // download-image
};

void noticeOnStderr(const std::string& text) {
    fprintf(stderr, "quillburn: %s\n", visibleText(text).c_str());
}

// A run that follows a job leaves its record for "quillburn cancel"; one that cannot (a
// directory another user could reach) goes on without it.
std::unique_ptr<FollowerRecord> recordFollower(const std::string& verb, const std::string& server) {
    // The object returned has to live as long as the job is followed, since its destructor removes
    // the record. The pointer is never null, so callers may use answer() even when nothing was
    // written; it then does nothing.
    auto record = std::make_unique<FollowerRecord>(followerDirectory(), getpid(), verb, server);
    if (!record->written())
        noticeOnStderr("quillburn cancel will not find this run: " + record->problem());
    return record;
}

// Without a line break find() returns npos, and substr() takes the whole text.
std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// Reads byte by byte and stops at the line break, so that nothing behind the password is taken
// from a descriptor that may hold more. The end of the input ends the password too, and an empty
// one is returned as it is. A carriage return at the end is cut off: "abc\r\n" gives "abc".
std::string readPasswordFrom(int fd, const std::string& what) {
    std::string text;
    char c;
    for (;;) {
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure(kUsage, "cannot read the password from " + what);
        if (n == 0 || c == '\n') break;
        text += c;
    }
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

// Asks on /dev/tty and not on standard input, so it also works with redirected streams. Where the
// process has no terminal it fails and names the options that supply a password without one.
std::string promptPassword(const std::string& user) {
    int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0)
        throw Failure(kUsage,
                      "a password is needed for " + user +
                          ": give --password-file or --password-fd (no terminal to ask on)");
    termios saved{};
    bool restore = tcgetattr(tty, &saved) == 0;
    // Echo is switched off only if the current settings could be read, because they are needed to
    // put the terminal back. TCSAFLUSH also discards what was typed before the prompt appeared.
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    std::string prompt = "Password for " + user + ": ";
    ssize_t ignored = write(tty, prompt.data(), prompt.size());
    std::string password = readPasswordFrom(tty, "the terminal");
    if (restore) tcsetattr(tty, TCSAFLUSH, &saved);
    // The user's own Enter was not echoed, so the line break is written here.
    ignored = write(tty, "\n", 1);
    (void)ignored;
    close(tty);
    return password;
}

// Turns the settings into what connectToServer() takes. The password is obtained here once, before
// any connection, and connect() then offers the same one to each candidate it tries.
ConnectOptions connectOptions(const Settings& s) {
    ConnectOptions o;
    try {
        // With auto or a list there is no single address yet; connect() fills it in for each
        // candidate.
        if (!manyServers(s.server)) o.address = ServerAddress::parse(s.server);
    } catch (const std::invalid_argument& e) {
        throw Failure(kUsage, e.what());
    }
    o.tls = s.tls;
    o.caFile = s.caFile;
    o.knownHosts = s.knownHosts.empty() ? configDirectory() + "/known_hosts" : s.knownHosts;
    o.user = s.user;
    o.stop = [] { return interrupt::stopWaits(); };
    // No user means an anonymous connection, for which no password is asked. Otherwise the first
    // source given counts: the descriptor, then the file, then a prompt on the terminal.
    if (!s.user.empty()) {
        if (s.passwordFd >= 0) {
            o.password =
                readPasswordFrom(s.passwordFd, "descriptor " + std::to_string(s.passwordFd));
        } else if (!s.passwordFile.empty()) {
            int fd = open(s.passwordFile.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                throw Failure(kUsage, "cannot read the password file " + s.passwordFile + ": " +
                                          strerror(errno));
            o.password = readPasswordFrom(fd, s.passwordFile);
            close(fd);
        } else {
            o.password = promptPassword(s.user);
        }
    }
    return o;
}

// One connection to one server for one verb. connect() has to come first, because client_ is null
// until then and the commands dereference it. A job verb then sends its options through command(),
// runs follow() and passes the outcome to finishJob(), which fills result. The caller has to copy
// result out itself, also when finishJob() throws.
class Run {
  public:
    Run(const Settings& settings, EventSink& events, const std::string& verb)
        : settings_(settings), events_(events), verb_(verb) {}

    nlohmann::json result;  // what the final result object adds

    void connect() {
        ConnectOptions options = connectOptions(settings_);
        // No candidates means a plain --server, whose address connectOptions() has already parsed.
        if (settings_.candidates.empty()) return connectTo(options);
        // In the order of the choice; one that refuses the connection or the login is skipped.
        for (size_t i = 0; i < settings_.candidates.size(); i++) {
            const ServerState& server = settings_.candidates[i];
            const bool last = i + 1 == settings_.candidates.size();
            try {
                options.address = ServerAddress::parse(server.address);
                connectTo(options);
            } catch (const std::exception& e) {
                // A failed connection or a refused login moves on to the next server; any other
                // exception ends the run. The last candidate's error is passed on, so the loop
                // ends either with a connection or with an exception.
                const bool skippable = dynamic_cast<const ConnectionError*>(&e) ||
                                       dynamic_cast<const LoginRefused*>(&e);
                if (!skippable || last) throw;
                noticeOnStderr("skipping " + server.address + " (" + server.name +
                               "): " + e.what());
                events_.emit({{"event", "server-skipped"},
                              {"server", server.address},
                              {"reason", e.what()}});
                continue;
            }
            const std::string reason = choiceReason(server, settings_.medium);
            noticeOnStderr("server " + server.address + " (" + server.name + "): " + reason);
            events_.emit({{"event", "server-chosen"},
                          {"server", server.address},
                          {"name", server.name},
                          {"reason", reason}});
            return;
        }
    }

    void connectTo(const ConnectOptions& options) {
        address_ = options.address.text();
        client_ = connectToServer(options, noticeOnStderr);
        // The greeting is kept in two parts: the first INFO line is reported as the server's
        // version, while the HINT lines are its features, from which ServerLimits later reads what
        // the server allows.
        std::vector<std::string> info = client_->greeting().messages("INFO");
        features_ = client_->greeting().messages("HINT");
        events_.emit({{"event", "connected"},
                      {"server", address_},
                      {"tls", client_->tlsActive()},
                      {"version", info.empty() ? "" : info.front()},
                      {"user", settings_.user}});
    }

    CommandClient& client() { return *client_; }
    void notice(const std::string& text) { events_.emit({{"event", "notice"}, {"text", text}}); }
    const std::string& address() const { return address_; }
    const std::vector<std::string>& features() const { return features_; }

    // Throws a Failure when the server refuses, so callers can use the reply without testing ok.
    // Where a refusal needs handling of its own, client().command() is called directly.
    Reply command(const std::string& line) { return check(client_->command(line), line); }
    void setDryRun(bool dryRun) { dryRun_ = dryRun; }

    Reply check(const Reply& reply, const std::string& line) {
        if (!reply.ok) {
            // These two replies mean that a login is missing, so they get the login exit code; any
            // other refusal counts as a failed job.
            if (reply.text == "Anonymous use is not permitted." || reply.text == "Not logged in.")
                throw Failure(kLogin, reply.text + " (give --user)");
            // Only the command word goes into the message, so "setMedium CD-R" is reported as
            // "setMedium: ...". That also keeps an argument such as a write-protection key out of
            // it.
            throw Failure(kJobFailed,
                          firstLine(line.substr(0, line.find(' '))) + ": " + reply.text);
        }
        return reply;
    }

    // setWriter with the label of the writer named by its number or a part of its label.
    void chooseWriter(const std::string& wanted) {
        if (wanted.empty()) return;
        // Labels are tested in the server's order and the first match is taken. A label begins
        // with the writer's number, so "2 NAME" can be chosen by "2", by the whole label or by a
        // part of it. The full label is sent back, number included.
        Reply list = command("listWriters");
        for (const std::string& label : list.messages("HINT")) {
            const std::string number = label.substr(0, label.find(' '));
            if (number == wanted || label == wanted || label.find(wanted) != std::string::npos) {
                command("setWriter " + CommandClient::encodeArgument(label));
                events_.emit({{"event", "writer"}, {"label", label}});
                return;
            }
        }
        throw Failure(kUsage,
                      "no writer " + wanted + " on " + address_ + " (see quillburn writers)");
    }

    JobOutcome follow(const std::string& line) {
        // The record exists before the command goes out, so quillburn cancel can find the run from
        // the start. On return the record is removed, but an answer file stays for the cancelling
        // run to read.
        auto record = recordFollower(verb_, address_);
        client_->sendLine(line);
        JobFollower follower(*client_, events_, settings_.verbose);
        // The callback refers to the local record. The follower is declared after it and so
        // destroyed before it, which keeps the reference valid.
        follower.onAnswer(
            [&record](const std::string& text, bool ok) { record->answer(text, ok); });
        return follower.follow();
    }

    // verify: whether the job was to compare the disc with what was sent.
    int finishJob(const JobOutcome& outcome, bool verify = false) {
        // The fields are set before any of the throws below, so a failed or cancelled job still
        // reports its text and its counts.
        result["text"] = outcome.text;
        if (outcome.copiesDone + outcome.copiesFailed > 0) {
            result["copiesDone"] = outcome.copiesDone;
            result["copiesFailed"] = outcome.copiesFailed;
        }
        // Still -1 when the server sent no "copies N of M"; both numbers are then left out of the
        // result.
        if (outcome.copiesOrdered >= 0) {
            result["copiesMade"] = outcome.copiesMade;
            result["copiesOrdered"] = outcome.copiesOrdered;
        }
        // True only when a comparison was asked for and the job succeeded; a plain burn that went
        // well reports false.
        if (verb_ == "burn" || verb_ == "copy") result["verified"] = verify && outcome.ok;
        if (outcome.unstoppable) result["finishedAfterInterrupt"] = true;
        if (dryRun_) result["dryRun"] = true;
        // A job that ends with OK after a cancel counts as done, because the cancel came too late.
        // Only a failure after a cancel becomes kCancelled.
        if (outcome.cancelled && !outcome.ok)
            throw Failure(kCancelled, verb_ + " cancelled: " + outcome.text);
        if (!outcome.ok) throw Failure(kJobFailed, verb_ + " failed: " + outcome.text);
        // Empty when the server told no count, which the summary below uses as its test; otherwise
        // like "copies 2 of 3". Such a job has passed the ok test above and still ends with
        // kFewerCopies.
        const std::string copies = outcome.copiesOrdered < 0
                                       ? std::string()
                                       : "copies " + std::to_string(outcome.copiesMade) + " of " +
                                             std::to_string(outcome.copiesOrdered);
        // Fewer discs than ordered (failed copies the server could not make elsewhere).
        if (outcome.copiesOrdered >= 0 && outcome.copiesMade < outcome.copiesOrdered)
            throw Failure(kFewerCopies, verb_ + " made fewer discs than ordered: " + copies);
        std::string summary = "quillburn: " + verb_ + " done: " + outcome.text;
        if (!copies.empty()) {
            summary += " (" + copies + ")";
        } else if (outcome.copiesFailed > 0) {
            // The server's success stands for the order; the last line must not hide a lost
            // copy.
            summary += " (" + std::to_string(outcome.copiesFailed) + " of " +
                       std::to_string(outcome.copiesDone + outcome.copiesFailed) +
                       " copies failed)";
        }
        if (verb_ == "burn" || verb_ == "copy") summary += verify ? "; verified" : "; not verified";
        if (dryRun_) summary += "; a dry run: the laser was off and the disc is as it was";
        // A Ctrl-C could not stop the write: the user learns that the disc is whole.
        if (outcome.unstoppable) summary += "; the disc was finished (a write cannot be stopped)";
        result["summary"] = summary;
        return kDone;
    }

  private:
    // References and not copies: the settings and the sink belong to main() and outlive the run.
    const Settings& settings_;
    EventSink& events_;
    std::string verb_;
    std::string address_;
    std::unique_ptr<CommandClient> client_;
    std::vector<std::string> features_;
    bool dryRun_ = false;
};

// "500k" gives 500 * 1e3 = 500000 bytes a second and "1.5M" gives 1500000; the units are powers of
// ten, not of 1024. An empty text returns 0, the value for an upload without --bwlimit.
int64_t parseRate(const std::string& text) {
    if (text.empty()) return 0;
    char* end = nullptr;
    // strtod() stops at the first character that does not belong to the number, and what is left
    // has to be exactly one of the units. "2MB" leaves "MB" and is refused; so is text without a
    // number, whose value is 0.
    double value = strtod(text.c_str(), &end);
    std::string unit = end;
    double factor = unit.empty() || unit == "B"  ? 1
                    : unit == "k" || unit == "K" ? 1e3
                    : unit == "M"                ? 1e6
                    : unit == "G"                ? 1e9
                                                 : -1;
    if (value <= 0 || factor < 0) throw Failure(kUsage, "bad rate " + text + " (like 500k or 2M)");
    return static_cast<int64_t>(value * factor);
}

// What the server's greeting says it allows; a server that does not say keeps known false.
struct ServerLimits {
    // Set by the maxSpeed hint alone, which is taken as the sign that the greeting lists limits at
    // all. checkUploadAgainst() does nothing while it is false.
    bool known = false;
    int maxCopies = 1;  // the greeting names maxCopies only above 1
    int maxSpeed = 0;
    int64_t maxSessionMBytes = 0;
    bool anonymousUse = false;
    bool audio = false;
    bool mp3 = false;
    bool ogg = false;

    explicit ServerLimits(const std::vector<std::string>& hints) {
        // Compares the name together with the blank behind it, so a longer name that begins with
        // the same letters does not match. "maxSpeed 48" gives 48; when the hint is another one,
        // value is not touched.
        auto number = [](const std::string& hint, const char* name, int64_t& value) {
            const std::string prefix = std::string(name) + " ";
            if (hint.rfind(prefix, 0) != 0) return false;
            value = std::atoll(hint.c_str() + prefix.size());
            return true;
        };
        for (const std::string& hint : hints) {
            int64_t value = 0;
            if (number(hint, "maxCopies", value)) maxCopies = static_cast<int>(value);
            if (number(hint, "maxSpeed", value)) {
                maxSpeed = static_cast<int>(value);
                known = true;
            }
            if (number(hint, "maxMBTransferPerProject", value)) maxSessionMBytes = value;
            // |= keeps what an earlier hint has set, since a single hint equals at most one of
            // these names.
            anonymousUse |= hint == "anonymousUse";
            audio |= hint == "audioCDSupport";
            mp3 |= hint == "mp3";
            ogg |= hint == "ogg";
        }
    }
};

std::string copies(int n) {
    return n == 1 ? "1 copy" : std::to_string(n) + " copies";
}

// Sends an option; a refusal names the option and what the server allows (said says it
// where the greeting tells), not only the server's own terse text.
void setOption(Run& run, const std::string& line, const std::string& said) {
    Reply reply = run.client().command(line);
    if (reply.ok) return;
    // check() throws for a refused reply, so the line after it is reached only when said has a
    // text and the refusal is not about a missing login.
    if (said.empty() || reply.text == "Anonymous use is not permitted." ||
        reply.text == "Not logged in.")
        run.check(reply, line);
    throw Failure(kUsage, said + " (the server answered: " + reply.text + ")");
}

// The options of the job, sent before any upload so that what the server refuses is known
// before the first byte goes out. The boot image is named after the upload: the server looks
// for it among the files sent.
void setBurnOptions(Run& run, const BurnSettings& b, bool data) {
    // data is false for audio tracks and for jobs that send no files; this skips the settings of
    // the file system, such as the volume ID and Joliet.
    const ServerLimits limits(run.features());
    if (!b.medium.empty())
        setOption(run, "setMedium " + CommandClient::encodeArgument(b.medium),
                  "--medium " + b.medium + ": the server does not write this medium");
    // The empty text leaves a refusal to check() and the server's own words. A speed above the
    // announced maximum is no error once the server has accepted it: 52 against a maxSpeed of 48
    // leads to a notice and the job goes on.
    if (b.speed > 0) {
        setOption(run, "setSpeed " + std::to_string(b.speed), "");
        if (limits.known && limits.maxSpeed > 0 && b.speed > limits.maxSpeed)
            run.notice("--speed " + std::to_string(b.speed) +
                       ": the server's writers go up to speed " + std::to_string(limits.maxSpeed) +
                       ", which it uses");
    }
    // The maximum is named only when the greeting told limits. maxCopies is 1 unless a hint raised
    // it, so the message then reads "at most 1 copy".
    if (b.copies > 0)
        setOption(run, "setCopies " + std::to_string(b.copies),
                  limits.known ? "--copies " + std::to_string(b.copies) +
                                     ": the server allows at most " + copies(limits.maxCopies)
                               : "");
    if (data) {
        if (!b.volumeId.empty())
            run.command("setVolumeID " + CommandClient::encodeArgument(b.volumeId));
        // Joliet and Rock Ridge are on unless switched off, while UDF and HFS have to be asked
        // for.
        if (!b.noJoliet) run.command("setJoliet");
        if (!b.noRockRidge) run.command("setRockRidge");
        if (b.udf) run.command("setUDF");
        if (b.hfs) run.command("setHFS");
        if (b.checksums) run.command("setChecksums");
    }
    // Sent for every job that comes through here unless --multi was given, and not only for burns.
    if (!b.multi) run.command("setCloseCD");
    if (b.verify) setOption(run, "setVerify", "--verify: the server does not verify discs");
    if (b.dao) run.command("setDAO");
    if (b.overburn) run.command("setOverburn");
    if (b.dryRun) {
        // The server is told to keep the laser off, and the run remembers it so that finishJob()
        // marks the result and the summary as a dry run.
        run.command("setLaserOff");
        run.setDryRun(true);
    }
    if (!b.writeProtection.empty())
        run.command("setWriteProtection " + CommandClient::encodeArgument(b.writeProtection));
    if (!b.acceptKey.empty())
        run.command("setAcceptKey " + CommandClient::encodeArgument(b.acceptKey));
    run.chooseWriter(b.writer);
}

void setBootImage(Run& run, const BurnSettings& b) {
    if (!b.bootImage.empty())
        run.command("setBootImage " + CommandClient::encodeArgument(b.bootImage));
}

// What the greeting tells the server refuses of the upload itself: anonymous use, audio
// tracks it cannot decode, more bytes than a session holds.
void checkUploadAgainst(const Run& run, const Settings& s,
                        const std::vector<UploadEntry>& entries) {
    const ServerLimits limits(run.features());
    if (!limits.known) return;  // a server that tells nothing refuses in its own words
    if (s.user.empty() && !limits.anonymousUse)
        throw Failure(kLogin,
                      "the server at " + run.address() + " allows no anonymous use (give --user)");
    int64_t bytes = 0;
    for (const UploadEntry& e : entries) {
        // Everything but directories counts towards the session limit, ISO images and audio tracks
        // alike.
        if (e.kind != UploadEntry::Kind::kDirectory) bytes += e.size;
        // An image is an entry of kind kTrack too, with "iso" as its trackKind, and needs no
        // decoder, so it must not reach the audio tests below.
        if (e.kind != UploadEntry::Kind::kTrack || e.trackKind == "iso") continue;
        if (!limits.audio)
            throw Failure(kUsage, "the server at " + run.address() + " burns no audio CDs");
        if ((e.trackKind == "mp3" && !limits.mp3) || (e.trackKind == "ogg" && !limits.ogg)) {
            std::string kind = e.trackKind == "mp3" ? "MP3" : "Ogg Vorbis";
            throw Failure(kUsage, e.localPath + ": the server does not decode " + kind +
                                      " tracks (its " + e.trackKind +
                                      " decoding is off): convert them to WAV first");
        }
    }
    // The limit is told in MB of 1048576 bytes, and 0 means that none was told. The message rounds
    // the upload up, so that it does not show the limit itself: one byte more than 700 MB gives
    // (734003201 + 1048575) / 1048576 = 701.
    const int64_t limit = limits.maxSessionMBytes * 1048576;
    if (limits.maxSessionMBytes > 0 && bytes > limit)
        throw Failure(kUsage, "the files come to " + std::to_string((bytes + 1048575) / 1048576) +
                                  " MB; the server takes at most " +
                                  std::to_string(limits.maxSessionMBytes) + " MB a session");
}

// Builds the upload list from the local paths: the image first, then either the tracks or the
// files. burn() refuses an image together with --audio, but an image with further paths gives
// both.
std::vector<UploadEntry> entriesOf(const BurnSettings& b) {
    std::vector<UploadEntry> entries;
    if (!b.image.empty()) entries.push_back(scanImage(b.image));
    if (b.audio) {
        std::vector<UploadEntry> tracks = scanAudio(b.paths);
        entries.insert(entries.end(), tracks.begin(), tracks.end());
    } else if (!b.paths.empty()) {
        ScanOptions options;
        options.followLinks = b.followLinks;
        std::vector<UploadEntry> data = scanData(b.paths, options);
        entries.insert(entries.end(), data.begin(), data.end());
    }
    return entries;
}

// Offers --resume only for a named session, because openAndUpload() accepts --resume only with a
// name.
std::string interruptedUpload(const BurnSettings& b) {
    return b.session.empty() ? "upload interrupted"
                             : "upload interrupted; the server keeps the session " + b.session +
                                   ": add --resume to go on";
}

// Whether the user's session of that name is on the server.
bool sessionExists(Run& run, const std::string& session) {
    // The server sends the names encoded, while session is as the user typed it, so each is
    // decoded before the comparison.
    for (const std::string& name : run.command("listSessions").messages("HINT"))
        if (CommandCodec::decodeName(name) == session) return true;
    return false;
}

// Opens the spool session, sets the job's options (options(); the opening resets them) and
// uploads the entries: whatever the server refuses is known before the first byte goes out.
void openAndUpload(Run& run, const Settings& s, const BurnSettings& b,
                   const std::vector<UploadEntry>& entries, EventSink& events,
                   const std::function<void()>& options) {
    // What can be refused without changing anything on the server is refused first: newSession
    // further down empties an existing session of the same name.
    if (b.resume && b.session.empty()) throw Failure(kUsage, "--resume needs --session NAME");
    if (!b.session.empty() && s.user.empty())
        throw Failure(kUsage,
                      "a named session needs --user: anonymous sessions end with the connection");
    checkUploadAgainst(run, s, entries);
    // The blank belongs to name, so that an unnamed session sends the bare command.
    const std::string name =
        b.session.empty() ? "" : " " + CommandClient::encodeArgument(b.session);
    // newSession empties a session of that name: the user learns that it starts over.
    if (!b.session.empty() && !b.resume && sessionExists(run, b.session)) {
        const std::string text = "the session " + b.session +
                                 " exists on the server and starts over (--resume goes on with it)";
        run.notice(text);
    }
    // Sent through client() and not through command(), so that "unknown command" can be told apart
    // and a server without resumeSession gets a message of its own. Other refusals go on to
    // check().
    Reply opened = run.client().command((b.resume ? "resumeSession" : "newSession") + name);
    if (!opened.ok && b.resume && opened.text == "unknown command")
        throw Failure(kJobFailed, "the server at " + run.address() + " cannot resume uploads");
    run.check(opened, b.resume ? "resumeSession" : "newSession");
    // "files 12" gives 12. Without the hint the number stays 0, which for a resumed session is
    // taken to mean that the server holds nothing.
    int serverFiles = 0;
    for (const std::string& hint : opened.messages("HINT"))
        if (hint.rfind("files ", 0) == 0) serverFiles = std::atoi(hint.c_str() + 6);
    // Only a named session can be resumed, so only that has a journal; otherwise the uploader gets
    // a null pointer. The path is made from server, user and session, and removeSession() builds
    // it the same way to delete the file.
    std::unique_ptr<UploadJournal> journal;
    if (!b.session.empty()) {
        journal = std::make_unique<UploadJournal>(
            UploadJournal::pathFor(run.address(), s.user, b.session), !b.resume);
        // A session the server no longer has holds nothing the journal remembers.
        if (b.resume && serverFiles == 0 && journal->size() > 0) journal->clear();
    }
    events.emit({{"event", "session"},
                 {"name", b.session},
                 {"resumed", b.resume},
                 {"serverFiles", serverFiles}});
    options();
    Uploader::Options upload;
    upload.checksum = b.checksum;
    upload.bytesPerSecond = parseRate(b.bwlimit);
    Uploader uploader(run.client(), events, journal.get(), upload);
    // A Ctrl-C stops the upload at once; the connection is left, out of step.
    struct LeaveAtOnce {
        // Tied to the scope, so that the flag is cleared on every way out of the upload, also by
        // an exception. Left on, the first Ctrl-C during the burn would end the connection's waits
        // where a cancel should be sent and its answer awaited.
        LeaveAtOnce() { interrupt::setLeaveAtOnce(true); }
        ~LeaveAtOnce() { interrupt::setLeaveAtOnce(false); }
    };
    try {
        LeaveAtOnce leave;
        UploadStats stats = uploader.run(entries);
        run.result["uploaded"] = {{"files", stats.files},
                                  {"skipped", stats.skipped},
                                  {"bytes", stats.bytes},
                                  {"seconds", stats.seconds}};
    } catch (const UploadInterrupted&) {
        throw Failure(kCancelled, interruptedUpload(b));
    } catch (const Interrupted&) {
        // The stop check fires for both signals. A SIGTERM is passed on to main(), which reports
        // the termination; a Ctrl-C becomes a Failure whose text says whether the upload can be
        // resumed.
        if (interrupt::terminated()) throw;
        throw Failure(kCancelled, interruptedUpload(b));  // a wait for the server ended
    } catch (const UploadRefused& e) {
        throw Failure(kJobFailed, e.what());
    }
}

// Checks and scans the local files, connects, uploads, names the boot image and only then starts
// the job. result is filled on failure too, because main() reports it together with the error.
int burn(const Settings& s, const BurnSettings& b, EventSink& events, nlohmann::json& result) {
    if (b.paths.empty() && b.image.empty()) throw Failure(kUsage, "burn: nothing to burn");
    if (b.audio && !b.image.empty())
        throw Failure(kUsage, "burn: --audio and --image exclude each other");
    std::vector<UploadEntry> entries = entriesOf(b);  // every path checked before connecting
    Run run(s, events, "burn");
    run.connect();
    openAndUpload(run, s, b, entries, events, [&] { setBurnOptions(run, b, !b.audio); });
    setBootImage(run, b);
    // The job is handed over with one command and one reply. Nothing is followed, so there is no
    // FollowerRecord and quillburn cancel does not find this job.
    if (b.offline) {
        std::string line = "burnSession --reserveWriterOffline";
        Reply reply = run.client().command(line);
        run.result = {{"text", reply.text}, {"offline", true}};
        result = run.result;
        if (!reply.ok) throw Failure(kJobFailed, "burn failed: " + reply.text);
        result["summary"] = "quillburn: burn left to the server: " + reply.text;
        return kDone;
    }
    int code = kDone;
    // finishJob() fills run.result and then throws for a failed or cancelled job, so the result is
    // copied out before the exception goes on to main().
    try {
        code = run.finishJob(run.follow(b.multi ? "burnSession multi" : "burnSession"), b.verify);
    } catch (...) {
        result = run.result;
        throw;
    }
    result = run.result;
    return code;
}

// Shared by the verbs that upload nothing: copy, blank, read-image and check-disc. They differ in
// the command sent and in needsSession, which opens a session first; read-image uses it as the
// place where the server keeps the image.
int simpleJob(const Settings& s, const BurnSettings& b, EventSink& events, nlohmann::json& result,
              const std::string& verb, const std::string& line, bool needsSession) {
    Run run(s, events, verb);
    run.connect();
    if (needsSession) {
        const std::string name =
            b.session.empty() ? "" : " " + CommandClient::encodeArgument(b.session);
        run.command("newSession" + name);
    }
    // Called after newSession, because opening a session resets the options. Those that a verb
    // does not offer still have their defaults and send nothing, apart from setCloseCD, which goes
    // out whenever --multi is not set.
    setBurnOptions(run, b, false);
    try {
        int code = run.finishJob(run.follow(line), b.verify);
        result = run.result;
        return code;
    } catch (...) {
        result = run.result;
        throw;
    }
}

// The image being downloaded: a new file beside the one asked for, which takes its name only
// when the download succeeded; on every other way out it is removed, and a file that had the
// name before stays as it was.
class PartialFile {
  public:
    explicit PartialFile(const std::string& file) : file_(file) {
        const std::filesystem::path target(file);
        // The temporary file has to be in the target's own directory, because rename() works only
        // within one file system. "out/disc.iso" gives "out/.disc.iso.XXXXXX", and mkostemp()
        // replaces the six X in place.
        const std::string dir =
            target.has_parent_path() ? target.parent_path().string() + "/" : std::string();
        std::string name = dir + "." + target.filename().string() + ".XXXXXX";
        fd_ = FileDescriptor(mkostemp(name.data(), O_CLOEXEC));
        if (!fd_.isOpen()) throw Failure(kBadInput, file + ": " + strerror(errno));
        // Set only once the file exists; while it is empty the destructor has nothing to remove.
        temporary_ = name;
        // mkostemp() creates the file readable for its owner alone; this gives it the mode of an
        // ordinary new file. umask() can be read only by setting it, so the old value is put back
        // at once. With a mask of 022 the mode is 0666 & ~022 = 0644.
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd_.get(), 0666 & ~mask);
    }
    ~PartialFile() {
        if (!temporary_.empty()) unlink(temporary_.c_str());
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    int descriptor() const { return fd_.get(); }
    void keep() {
        // rename() replaces an existing file in one step. If it fails, temporary_ stays set and
        // the destructor removes the new file.
        if (rename(temporary_.c_str(), file_.c_str()) != 0)
            throw Failure(kBadInput, file_ + ": " + strerror(errno));
        temporary_.clear();
    }

  private:
    std::string file_;
    std::string temporary_;
    FileDescriptor fd_;
};

// "35.1 MB" (of 10^6 bytes, as the rates).
std::string megabytes(long long bytes) {
    char text[32];
    snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// Uploads the files, has the server build an image and receives it sector by sector into a
// PartialFile. Files given as placeholders are not sent: the server is told their size and later
// says where they belong, and their bytes are copied in from the local disk. The loop is its own
// and not Run::follow(), because raw sectors come between the text lines; JobFollower::line()
// still handles the lines that are neither image data nor build progress.
int downloadImage(const Settings& s, const BurnSettings& b, const std::string& file,
                  EventSink& events, nlohmann::json& result) {
    if (b.paths.empty()) throw Failure(kUsage, "download-image: no PATH to put into the image");
    // The server hashes what it receives: a placeholder's digest would not be the file's.
    if (b.checksums && !b.placeholders.empty())
        throw Failure(kUsage, "download-image: --checksums and --placeholder exclude each other");
    std::vector<UploadEntry> entries = entriesOf(b);
    // Files the client holds itself go up as placeholders and come back as their 702 lines.
    std::map<std::string, const UploadEntry*> held;
    std::vector<UploadEntry> sent;
    // These point into entries, as the values of held do, so entries must not be changed from here
    // on.
    std::vector<const UploadEntry*> placeholders;
    for (const UploadEntry& e : entries) {
        bool hold = false;
        for (const std::string& p : b.placeholders) {
            std::error_code ec;
            // equivalent() compares the files and not their names, so a placeholder may be written
            // differently from the scanned path, such as ./a for a. A name that does not exist
            // sets ec and matches nothing, without an exception.
            if (e.kind == UploadEntry::Kind::kFile &&
                std::filesystem::equivalent(p, e.localPath, ec))
                hold = true;
        }
        // Numbered by the files held so far, so the first is "quillburn-1". The putDummy loop
        // below counts through placeholders and has to arrive at the same numbers, so both
        // containers must be filled together and in this order.
        const std::string tag = "quillburn-" + std::to_string(held.size() + 1);
        // A smaller file is sent as usual even when it was named as a placeholder. "quillburn-1"
        // has 11 characters, so the least size for the first one is 31 bytes.
        if (hold && e.size >= static_cast<int64_t>(tag.size()) + 20) {
            held[tag] = &e;
            placeholders.push_back(&e);
        } else {
            sent.push_back(e);
        }
    }
    // Created before the connection is made, so that a target that cannot be written ends the run
    // before anything is uploaded.
    PartialFile image(file);
    const int out = image.descriptor();
    Run run(s, events, "download-image");
    run.connect();
    openAndUpload(run, s, b, sent, events, [&] { setBurnOptions(run, b, true); });
    int n = 0;
    // Announced inside the open session and before createImage, which needs to know all files. The
    // mode goes out in octal digits: 0644 is sent as 644.
    for (const UploadEntry* e : placeholders) {
        char mode[16];
        snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(e->mode));
        run.command("putDummy " + CommandClient::encodeArgument(e->remotePath) + " " +
                    std::to_string(e->size) + " " + mode + " " + std::to_string(e->mtime) + " " +
                    "quillburn-" + std::to_string(++n));
    }
    setBootImage(run, b);
    // The record is made only after the upload, so quillburn cancel finds this run while the image
    // is being built and received.
    auto record = recordFollower("download-image", run.address());
    run.client().sendLine("createImage");
    JobFollower follower(run.client(), events, s.verbose);
    JobOutcome outcome;
    std::vector<char> sector(2048);
    // The next sector of the image, counted from 1: every 701 line names it, every 702 line
    // stands for the sectors of a file held here.
    int64_t next = 1;
    long long written = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    auto started = lastProgress;
    bool downloading = false;  // since the first sector
    double percent = -1;       // as the server reports it; unknown below 0
    bool cancelSent = false;
    for (;;) {
        // Works as in JobFollower::follow() but without its question about a write in progress: no
        // disc is written here, so the cancel goes out at the first interrupt. cancelSent keeps it
        // to one.
        if (interrupt::count() > 0 && !cancelSent) {
            cancelSent = true;
            outcome.cancelled = true;
            // After a SIGTERM the cancel goes out without waiting for the connection.
            if (interrupt::terminated())
                run.client().sendLineNow("cancel");
            else
                run.client().sendLine("cancel");
        }
        std::string line;
        try {
            if (!run.client().hasInput(200)) {
                events.tick();
                continue;
            }
            line = run.client().readLine();
        } catch (const Interrupted&) {
            if (!cancelSent) run.client().sendLineNow("cancel");  // leaving at once
            throw;
        }
        if (line.rfind("701 ", 0) == 0) {
            const std::string expected = "701 sector " + std::to_string(next);
            // Sectors have to come in order and without a gap, because next alone decides where in
            // the file the data goes. Any other number means that the two sides disagree about the
            // position, so the download ends.
            if (line != expected)
                throw ProtocolError("\"" + line.substr(0, 40) + "\" where \"" + expected +
                                    "\" was due");
            // The 2048 raw bytes follow the 701 line directly and have to be taken off the
            // connection before the next line can be read.
            run.client().readBytes(sector.data(), sector.size());
            // Sector 1 goes to offset 0 and sector 17 to 16 * 2048 = 32768. A short write counts
            // as a failure too.
            if (pwrite(out, sector.data(), sector.size(), (next - 1) * 2048) != 2048)
                throw Failure(kBadInput, file + ": " + strerror(errno));
            next++;
            written += 2048;
        } else if (line.rfind("702 ", 0) == 0) {
            // "702 SIZE TAG": a placeholder announced here, once, with the size given for it.
            const size_t blank = line.find(' ', 4);
            const std::string tag = blank == std::string::npos ? "" : line.substr(blank + 1);
            auto at = held.find(tag);
            if (at == held.end() || at->second == nullptr ||
                line.substr(4, blank - 4) != std::to_string(at->second->size))
                throw ProtocolError("\"" + line.substr(0, 60) +
                                    "\" names no placeholder of this download");
            const UploadEntry& entry = *at->second;
            // Marks the placeholder as used, so that a second line with this tag is refused by the
            // test above.
            at->second = nullptr;
            FileDescriptor in(open(entry.localPath.c_str(), O_RDONLY | O_CLOEXEC));
            if (!in.isOpen()) throw Failure(kBadInput, entry.localPath + ": " + strerror(errno));
            std::vector<char> buffer(1 << 20);
            off_t offset = static_cast<off_t>(next - 1) * 2048;
            // Copies exactly the size that the server was told. A file that has become shorter
            // since the scan ends the download; bytes added at its end are left out.
            long long left = entry.size;
            while (left > 0) {
                ssize_t got = read(in.get(), buffer.data(),
                                   static_cast<size_t>(std::min<long long>(left, 1 << 20)));
                if (got <= 0) throw Failure(kBadInput, entry.localPath + ": changed size");
                if (pwrite(out, buffer.data(), static_cast<size_t>(got), offset) != got)
                    throw Failure(kBadInput, file + ": " + strerror(errno));
                offset += got;
                left -= got;
            }
            // A file takes up whole sectors: 5000 bytes count as (5000 + 2047) / 2048 = 3. The
            // rest of the last sector is not written here and reads as zeros once the file extends
            // beyond it.
            next += (entry.size + 2047) / 2048;
            written += entry.size;
        } else if (line.rfind("HINT percentDone ", 0) == 0) {
            // mkisofs's own progress; its summary line ("N extents written") comes as a
            // count, not a percentage, and is no progress.
            const double value = std::atof(line.c_str() + 17);
            // Kept and not emitted at once; it goes out with the next progress event below.
            if (value >= 0 && value <= 100) percent = value;
        } else if (!follower.line(line, outcome)) {
            // The final reply: line() has put its success and its text into outcome.
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        // The stage event waits for the first data, and the rate is counted from there, so that
        // the time before it does not lower the rate.
        if (written > 0 && !downloading) {
            downloading = true;
            started = now;
            events.emit({{"event", "stage"},
                         {"writer", 1},
                         {"stage", "download"},
                         {"text", "receiving the image"}});
        }
        // Limits the events to about four a second, however fast the sectors arrive.
        if (downloading && now - lastProgress > std::chrono::milliseconds(250)) {
            lastProgress = now;
            const double seconds = std::chrono::duration<double>(now - started).count();
            const double rate = seconds > 0 ? static_cast<double>(written) / seconds : 0;
            nlohmann::json progress = {{"event", "progress"},
                                       {"writer", 1},
                                       {"bytes", written},
                                       {"rate", rate},
                                       {"detail", megabytes(written) + ", " + formatRate(rate)}};
            if (percent >= 0) progress["percent"] = percent;
            events.emit(progress);
        }
    }
    // follow() is not used here, so the answer for quillburn cancel has to be left by this
    // function. An OK reply means that the cancel came too late.
    if (outcome.cancelled)
        record->answer(
            (outcome.ok ? "the job was not cancelled: " : "the server answered: ") + outcome.text,
            !outcome.ok);
    // The image ends with its last sector, also where that was a placeholder's zeros.
    if (outcome.ok && ftruncate(out, static_cast<off_t>(next - 1) * 2048) != 0)
        throw Failure(kBadInput, file + ": " + strerror(errno));
    run.result["file"] = file;
    // Counted from the sectors and not from written, which leaves out the padding behind a
    // placeholder; this is the size the file has been given.
    run.result["bytes"] = static_cast<long long>(next - 1) * 2048;
    int code = kDone;
    try {
        code = run.finishJob(outcome);
        // Comes after finishJob(), which throws for a failed or cancelled job; the file asked for
        // is then left alone and the destructor removes the partial one.
        image.keep();
    } catch (...) {
        result = run.result;
        throw;
    }
    result = run.result;
    // Takes the place of the general summary that finishJob() has made.
    result["summary"] =
        "quillburn: image written to " + file + " (" + megabytes((next - 1) * 2048) + ")";
    return code;
}

// Serves writers, sessions and status over one connection. status is both lists together, with the
// server's greeting put in front, and leaves out the sessions when no user is given. The text for
// people grows in summary while the same facts go into result as fields.
int listing(const Settings& s, EventSink& events, nlohmann::json& result, const std::string& verb) {
    Run run(s, events, verb);
    run.connect();
    std::string summary;
    if (verb == "writers" || verb == "status") {
        nlohmann::json writers = nlohmann::json::array();
        const std::vector<std::string> labels = run.command("listWriters").messages("HINT");
        // A server without writer health does not know the command; its writers are not
        // marked.
        const Reply health = run.client().command("suspectWriters");
        const std::vector<std::string> suspects =
            health.ok ? health.messages("HINT") : std::vector<std::string>();
        for (const std::string& label : labels) {
            // The suspects come as full labels, number included, so the comparison uses the label
            // before it is split. "1 NAME" then gives the number 1 and the label "NAME".
            const bool suspect =
                std::find(suspects.begin(), suspects.end(), label) != suspects.end();
            writers.push_back({{"number", std::atoi(label.c_str())},
                               {"label", label.substr(label.find(' ') + 1)},
                               {"suspect", suspect}});
            summary += label + (suspect ? " (suspect: its last two writes failed)" : "") + "\n";
        }
        result["writers"] = writers;
    }
    if (verb == "sessions" || (verb == "status" && !s.user.empty())) {
        nlohmann::json sessions = nlohmann::json::array();
        for (const std::string& name : run.command("listSessions").messages("HINT")) {
            sessions.push_back(CommandCodec::decodeName(name));
            // For status the names are only in the result; its summary gives their number further
            // down.
            if (verb == "sessions") summary += name + "\n";
        }
        result["sessions"] = sessions;
        // Sessions are kept by name only for a login: an anonymous list is empty, and says why.
        if (verb == "sessions" && s.user.empty()) {
            result["anonymous"] = true;
            summary += "anonymous sessions end with their connection (--user keeps them)\n";
        }
    }
    if (verb == "status") {
        std::vector<std::string> info = run.client().greeting().messages("INFO");
        result["server"] = run.address();
        result["version"] = info.empty() ? "" : info.front();
        result["features"] = run.features();
        // Put in front of the writers' lines, which were collected before.
        summary = run.address() + ": " + (info.empty() ? "" : info.front()) + "\n" + summary;
        if (result.contains("sessions"))
            summary += std::to_string(result["sessions"].size()) + " sessions of " + s.user + "\n";
    }
    run.command("quit");
    if (!summary.empty() && summary.back() == '\n') summary.pop_back();
    result["summary"] = summary;
    return kDone;
}

// The servers of --server auto (announced on the network) or of a list, in the order to try.
std::vector<ServerState> candidateServers(const Settings& s) {
    // The survey asks the servers for their state, and orderForJob() sorts them for the medium.
    // main() calls this before the verb runs, and Run::connect() then tries the servers in the
    // order returned.
    const int ms = s.timeoutSeconds * 1000;
    std::vector<FoundService> services;
    if (s.server == "auto") {
        try {
            services = browseServices(ms);
        } catch (const DiscoveryError& e) {
            throw Failure(kConnection, e.what());
        }
        if (services.empty())
            throw Failure(kConnection, "no server announced on the network (_vizurarod._tcp)");
    } else {
        // The added comma lets the loop treat the last name like the others: "a, b" becomes "a,
        // b," and gives "a" and "b" once the blanks are cut off.
        std::string rest = s.server + ",";
        for (size_t comma; (comma = rest.find(',')) != std::string::npos;
             rest.erase(0, comma + 1)) {
            std::string part = rest.substr(0, comma);
            // For a part of nothing but blanks both searches return npos: the first erase()
            // empties the part, and npos + 1 is 0, so the second has nothing left to do.
            part.erase(0, part.find_first_not_of(' '));
            part.erase(part.find_last_not_of(' ') + 1);
            try {
                const std::string address = ServerAddress::parse(part).text();
                services.push_back({part, address, {}});
            } catch (const std::invalid_argument& e) {
                throw Failure(kUsage, part.empty() ? "an empty server in --server" : e.what());
            }
        }
    }
    return orderForJob(surveyServers(services, ms), s.medium);
}

// quillburn servers: what the network announces, with each server's writers.
int listServers(const Settings& s, nlohmann::json& result) {
    const int ms = s.timeoutSeconds * 1000;
    std::vector<FoundService> services;
    try {
        services = browseServices(ms);
    } catch (const DiscoveryError& e) {
        throw Failure(kConnection, e.what());
    }
    const std::vector<ServerState> states = surveyServers(services, ms);
    nlohmann::json list = nlohmann::json::array();
    std::string summary;
    // The TXT data is taken from services[i], so surveyServers() has to return one state for each
    // service and in the same order.
    for (size_t i = 0; i < states.size(); i++) {
        const ServerState& server = states[i];
        nlohmann::json entry = {{"name", server.name},
                                {"server", server.address},
                                {"tls", server.tls},
                                {"txt", services[i].txt}};
        std::string line = server.name + "  " + server.address + "  ";
        // A server whose status could not be read is still listed, with its problem in place of
        // the numbers.
        if (server.known) {
            const int free = server.freeWritersFor("");
            entry["writers"] = server.writers.size();
            entry["freeWriters"] = free;
            entry["queued"] = server.queued;
            entry["spoolKB"] = server.spoolKB;
            line += std::to_string(server.writers.size()) + " writers, " + std::to_string(free) +
                    " free";
        } else {
            entry["problem"] = server.problem;
            line += "status unknown: " + server.problem;
        }
        line += server.tls ? ", TLS" : ", no TLS";
        list.push_back(std::move(entry));
        summary += line + "\n";
    }
    // Also gives pop_back() a line break to remove, since it must not be called on an empty
    // string.
    if (summary.empty()) summary = "no server announced on the network\n";
    summary.pop_back();
    result["servers"] = std::move(list);
    result["summary"] = summary;
    return kDone;
}

// Removes one of the user's sessions from the server, and what this machine remembers of
// its upload.
int removeSession(const Settings& s, const std::string& session, EventSink& events,
                  nlohmann::json& result) {
    if (s.user.empty())
        throw Failure(kUsage,
                      "rm-session needs --user: anonymous sessions end with their connection");
    Run run(s, events, "rm-session");
    run.connect();
    const std::string line = "removeSession " + CommandClient::encodeArgument(session);
    Reply reply = run.client().command(line);
    // A server that does not know the command gets a message saying so; other refusals go to
    // check().
    if (!reply.ok && reply.text == "unknown command")
        throw Failure(kJobFailed, "the server at " + run.address() + " cannot remove sessions");
    run.check(reply, line);
    std::error_code ignored;
    // Reached only after the server has agreed, so a refused removal leaves the journal and with
    // it the chance to resume. A journal that does not exist on this machine is no error.
    std::filesystem::remove(UploadJournal::pathFor(run.address(), s.user, session), ignored);
    run.command("quit");
    result["session"] = session;
    result["summary"] = "quillburn: session " + session + " removed from " + run.address();
    return kDone;
}

// Sends Ctrl-C to the followers of this user that run on this machine: each cancels its job on
// the server (or says that its disc cannot be stopped) and leaves its answer, which is
// reported.
int cancelFollowers(const std::vector<int>& pids, EventSink& events, nlohmann::json& result) {
    // Works in three passes: it collects the running followers from the records and clears out
    // stale files, then signals all of them, then waits for each answer. Signalling all before
    // waiting lets the jobs be cancelled side by side.
    std::vector<int> found;
    std::error_code ec;
    const std::string dir = followerDirectory();
    std::string why;
    // Records in a directory that others can reach are not this user's.
    FileDescriptor own = openOwnDirectory(dir, why);
    // When the directory was refused, the empty path makes the iterator fail through ec and the
    // loop does not run, just as if there were no records.
    for (const auto& entry :
         std::filesystem::directory_iterator(own.isOpen() ? dir : std::string(), ec)) {
        const std::string file = entry.path().filename().string();
        // The records are named by their process alone; an answer whose run has ended before
        // this one looked was left for nobody.
        if (file.find_first_not_of("0123456789") != std::string::npos) {
            // atoi() reads the number in front of "4711.answer", and a half-written
            // "4711.answer.new" matches as well. Signal 0 sends nothing and only tests for the
            // process; ESRCH means that it no longer exists. While it does exist, its answer is
            // left alone.
            const int of = std::atoi(file.c_str());
            if (of > 0 && file.find(".answer") != std::string::npos && kill(of, 0) != 0 &&
                errno == ESRCH)
                unlinkat(own.get(), file.c_str(), 0);
            continue;
        }
        const int pid = std::atoi(file.c_str());
        // kill() takes 0 or a negative number as a group of processes, so such a name must not get
        // as far as the signal.
        if (pid <= 0) continue;
        // A record whose process ended (or whose number now belongs to another program).
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        // Process numbers are reused. Without the test of the name the SIGINT below could reach a
        // program that has nothing to do with this one.
        if ((kill(pid, 0) != 0 && errno == ESRCH) || name != "quillburn") {
            unlinkat(own.get(), file.c_str(), 0);
            continue;
        }
        if (pids.empty() || std::find(pids.begin(), pids.end(), pid) != pids.end())
            found.push_back(pid);
    }
    // Comes before any signal is sent, so one wrong id on the command line cancels nothing at all.
    for (int pid : pids)
        if (std::find(found.begin(), found.end(), pid) == found.end())
            throw Failure(kUsage,
                          "no running quillburn job with the process id " + std::to_string(pid));
    if (found.empty()) throw Failure(kJobFailed, "no running quillburn job to cancel");
    // The old answer is dropped before the signal; the other way round, the new one could be
    // thrown away.
    for (int pid : found) {
        takeAnswer(own.get(), pid);  // one of an earlier cancel
        kill(pid, SIGINT);
        events.emit({{"event", "notice"},
                     {"text", "cancelling the job of process " + std::to_string(pid)}});
    }
    // Each run says what came of it once the server has answered its cancel (waiting for a
    // medium that is at once; a tool being stopped takes a few seconds).
    nlohmann::json answers = nlohmann::json::array();
    std::string summary;
    // One limit for all runs together, not two minutes for each of them.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (int pid : found) {
        nlohmann::json answer;
        for (;;) {
            answer = takeAnswer(own.get(), pid);
            if (!answer.is_null()) break;
            const bool gone = kill(pid, 0) != 0 && errno == ESRCH;
            if (gone) {
                answer = takeAnswer(own.get(), pid);  // written just before it ended
                if (answer.is_null())
                    answer = {{"text", "it ended without an answer from the server"},
                              {"ok", false}};
                break;
            }
            if (std::chrono::steady_clock::now() > limit) {
                answer = {{"text", "no answer from the server yet"}, {"ok", false}};
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // takeAnswer() returns an object or null, and null has been replaced by now, so a key can
        // be added.
        answer["pid"] = pid;
        const std::string line = "quillburn: process " + std::to_string(pid) + ": " +
                                 answer.value("text", std::string());
        summary += (summary.empty() ? "" : "\n") + line;
        answers.push_back(answer);
    }
    result["cancelled"] = found;
    result["answers"] = answers;
    result["summary"] = summary;
    return kDone;
}

// Environment values take the place of options missing on the command line, ahead of the
// configuration file (which fills only what is still missing).
std::vector<std::string> withEnvironment(int argc, char** argv) {
    // A value from the environment is put in as an ordinary option, so the parser's own order does
    // the rest: QUILLBURN_USER=alice becomes --user=alice, which counts before the configuration
    // file.
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::pair<const char*, const char*> variables[] = {
        {"QUILLBURN_SERVER", "--server"},
        {"QUILLBURN_USER", "--user"},
        {"QUILLBURN_PASSWORD_FILE", "--password-file"}};
    for (const auto& [variable, option] : variables) {
        const char* value = getenv(variable);
        // An empty variable counts as not set.
        if (!value || !*value) continue;
        bool given = false;
        // Three spellings count as given: --user, --user=NAME and the short -u. The short letter
        // is taken from the third character of the long name, so an option added to the table has
        // to follow that pattern.
        for (const std::string& a : args)
            given |= a == option || a.rfind(std::string(option) + "=", 0) == 0 ||
                     (a.size() == 2 && a[0] == '-' && a[1] == option[2]);
        if (!given) args.insert(args.begin(), std::string(option) + "=" + value);
    }
    std::reverse(args.begin(), args.end());  // CLI11 takes them last first
    return args;
}

// CLI11's own range checks print their bounds as doubles (a 309-digit number); this one says
// what a user types.
CLI::Validator wholeNumberFromOne() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            // An empty string tells CLI11 that the value is accepted; any other text is the error
            // message. "0", "-1" and "fast" are all refused here, before anything is connected.
            int value = 0;
            if (CLI::detail::lexical_cast(text, value) && value >= 1) return "";
            return text + " is not a whole number of 1 or more";
        },
        "NUMBER >= 1");
}

// Several subcommands bind the same fields of b. That works because a command line has exactly one
// verb.
void addImageOptions(CLI::App* app, BurnSettings& b) {
    app->add_option("--volume-id", b.volumeId, "volume ID (at most 32 characters)");
    app->add_flag("--no-joliet", b.noJoliet, "no Joliet names");
    app->add_flag("--no-rock-ridge", b.noRockRidge, "no Rock Ridge names and modes");
    app->add_flag("--udf", b.udf, "add UDF");
    app->add_flag("--hfs", b.hfs, "add an HFS hybrid");
    app->add_flag("--checksums", b.checksums,
                  "put a SHA256SUMS manifest (sha256sum's format) at the root of the disc");
    app->add_option("--boot-image", b.bootImage, "El Torito boot image (its path on the disc)");
}

// data is true where the disc's file system is built from uploaded files and adds the options for
// it; copy takes its contents from a disc and goes without them.
void addBurnOptions(CLI::App* app, BurnSettings& b, bool data) {
    app->add_option("--medium", b.medium, "medium kind: CD-R, CD-RW, DVD-R, DVD+R, DVD+RW, ...");
    app->add_option("--speed", b.speed, "write speed")->check(wholeNumberFromOne());
    app->add_option("--copies", b.copies, "number of copies")->check(wholeNumberFromOne());
    app->add_flag("--dry-run", b.dryRun,
                  "do everything with the laser off: the disc stays as it was");
    app->add_flag("--verify", b.verify, "compare the disc with what was sent after writing");
    app->add_option("--writer", b.writer, "the writer: its number or a part of its label");
    app->add_flag("--multi", b.multi, "leave the disc open for another session");
    app->add_flag("--dao", b.dao, "disc at once");
    app->add_flag("--overburn", b.overburn, "allow overburning where the server does");
    app->add_option("--write-protection", b.writeProtection,
                    "protect the disc: later sessions need this key");
    app->add_option("--accept-key", b.acceptKey, "key of a write-protected disc to append to");
    if (data) addImageOptions(app, b);
}

void addUploadOptions(CLI::App* app, BurnSettings& b) {
    app->add_option("--session", b.session, "name of the server session (kept for --resume)");
    app->add_flag("--resume", b.resume,
                  "reopen the named session and send only what is missing or changed");
    app->add_flag("--checksum", b.checksum, "compare MD5 digests, not only size and time");
    app->add_flag("--follow-links", b.followLinks, "follow symbolic links that leave the tree");
    app->add_option("--bwlimit", b.bwlimit, "upload at most this many bytes a second (500k, 2M)");
}

// Edits from one word to the other (insertions, deletions, changes).
size_t editDistance(const std::string& a, const std::string& b) {
    // Keeps a single row of the usual table: row[j] is the distance from the first i letters of a
    // to the first j letters of b. For i = 0 that is j insertions.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            // Still the value of the round before; it is the next column's diagonal and has to be
            // kept before row[j] is overwritten.
            const size_t above = row[j];
            // The cheapest of a deletion, an insertion and a change, where a change costs nothing
            // if the letters are equal. "brun" to "burn" costs 2, as two swapped letters are two
            // changes.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The message for a command line without a known verb: the nearest verb when the word is
// close to one.
std::string unknownVerb(CLI::App& app, const std::vector<std::string>& args) {
    std::vector<std::string> verbs;
    // With an empty filter this returns all subcommands that were defined; without an argument it
    // would return only those found on the command line.
    for (CLI::App* sub : app.get_subcommands({})) verbs.push_back(sub->get_name());
    std::string list;
    for (const std::string& v : verbs) list += (list.empty() ? "" : ", ") + v;
    // args are last first; the verb is the first word that is no option.
    std::string word;
    for (auto a = args.rbegin(); a != args.rend() && word.empty(); ++a)
        if (!a->empty() && (*a)[0] != '-') word = *a;
    if (word.empty()) return "missing verb (" + list + "; quillburn help VERB tells more)";
    std::string best;
    size_t bestDistance = 3;  // at most two edits away
    for (const std::string& v : verbs) {
        const size_t d = editDistance(word, v);
        // A verb is taken when it is closer than the best so far, or when the word is the
        // beginning of it, has at least two letters and nothing was found yet. "down" leads to
        // download-image although that is ten edits away. The minimum keeps the limit in that
        // case, so a later verb within two edits still replaces it.
        if (d < bestDistance || (v.rfind(word, 0) == 0 && word.size() >= 2 && best.empty())) {
            best = v;
            bestDistance = std::min(d, bestDistance);
        }
    }
    std::string text = "unknown or missing verb \"" + word + "\"";
    if (!best.empty()) return text + ": did you mean \"" + best + "\"?";
    return text + " (" + list + ")";
}

// CLI11 passes over keys of the configuration file that name no option; the user learns of
// them (a misspelt "sever" would otherwise send the burn to the default server).
void warnOfUnknownKeys(CLI::App& app) {
    CLI::Option* config = app.get_config_ptr();
    if (!config || config->empty()) return;
    const std::string file = config->as<std::string>();
    // A scan by lines and not a TOML parser: CLI11 has already read the settings, and this only
    // prints warnings. A file that cannot be opened is passed over.
    std::ifstream in(file);
    if (!in) return;
    // Underscores count as dashes, so password_file finds --password-file. "burn.speed" is looked
    // up among the options of burn, a key without a dot among the main ones. A section that names
    // no subcommand makes its keys unknown.
    auto known = [&app](std::string key) {
        std::replace(key.begin(), key.end(), '_', '-');
        const size_t dot = key.rfind('.');
        CLI::App* scope = &app;
        if (dot != std::string::npos) {
            try {
                scope = app.get_subcommand(key.substr(0, dot));
            } catch (const CLI::OptionNotFound&) {
                return false;
            }
            key = key.substr(dot + 1);
        }
        for (const CLI::Option* o : scope->get_options())
            for (const std::string& name : o->get_lnames())
                if (name == key) return true;
        return false;
    };
    std::string section;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        number++;
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#' || line[start] == ';') continue;
        if (line[start] == '[') {
            const size_t end = line.find(']', start);
            // "[burn]" gives "burn". Without a closing bracket npos serves as the length and the
            // rest of the line is taken.
            section = line.substr(start + 1, end == std::string::npos ? end : end - start - 1);
            // Keys under [default] belong to the main options, like those before the first
            // section.
            if (section == "default") section.clear();
            continue;
        }
        const size_t equals = line.find('=', start);
        if (equals == std::string::npos) continue;
        std::string key = line.substr(start, equals - start);
        key.erase(key.find_last_not_of(" \t") + 1);
        // Removes a pair of equal quotes around the key, so that "user" in quotes is looked up as
        // user.
        if (key.size() > 1 && (key.front() == '"' || key.front() == '\'') &&
            key.back() == key.front())
            key = key.substr(1, key.size() - 2);
        const std::string full = section.empty() ? key : section + "." + key;
        if (!known(full))
            fprintf(stderr, "quillburn: %s:%d: unknown key %s (ignored)\n", file.c_str(), number,
                    visibleText(full).c_str());
    }
}

}  // namespace

// Reads the options, runs one verb and turns what it returns or throws into an exit code and a
// result object. The environment is merged in before parsing, and help ends before signal handlers
// and event sink are set up. From there on the verbs report failure by exceptions, which are
// translated in one place below.
int main(int argc, char** argv) {
    Settings s;
    BurnSettings b;
    std::string blankMode = "fast";
    std::string file;
    std::vector<int> pids;

    CLI::App app{"quillburn: burn, copy, blank, read and download discs on a writing server",
                 "quillburn"};
    app.set_version_flag("--version", std::string("quillburn ") + kVersion);
    app.set_config("--config", configDirectory() + "/config",
                   "configuration file (TOML: server = \"host:port\", user = ...)");
    app.require_subcommand(1);
    // Lets the main options stand behind the verb as well: quillburn burn --json works like
    // quillburn --json burn.
    app.fallthrough();
    app.add_option("-s,--server", s.server,
                   "HOST[:PORT] of the server (default localhost:12411), a comma-separated list of "
                   "them, or auto: the least busy one announced on the network");
    app.add_option("-u,--user", s.user, "log in as this user (none: anonymous)");
    app.add_option("--password-file", s.passwordFile, "read the password from this file");
    app.add_option("--password-fd", s.passwordFd, "read the password from this descriptor");
    app.add_flag("--tls", s.tls, "switch the connection to TLS");
    app.add_option("--ca-file", s.caFile, "check the server's certificate against these CAs");
    app.add_option("--known-hosts", s.knownHosts,
                   "pin certificates here (default ~/.config/quillburn/known_hosts)");
    app.add_flag("--json", s.json, "one JSON object per event on standard output, the result last");
    app.add_flag("-v,--verbose", s.verbose, "show the tools' output");
    app.add_option("--timeout", s.timeoutSeconds,
                   "seconds to browse the network and read each server's status (default 3)")
        ->check(CLI::PositiveNumber);
    app.footer(
        "Exit codes: 0 done, 1 the job failed, 2 bad usage, 3 bad local input, 4 connection "
        "failed or lost or the server broke the protocol, 5 login refused, 6 "
        "cancelled.\nEnvironment: QUILLBURN_SERVER, "
        "QUILLBURN_USER, QUILLBURN_PASSWORD_FILE. See quillburn(1).");

    CLI::App* burnCmd =
        app.add_subcommand("burn", "upload files, directory trees or tracks and burn them");
    burnCmd->add_option("PATH", b.paths, "files and directories (their contents) to burn");
    burnCmd->add_flag("--audio", b.audio, "the PATHs are audio tracks (.wav, .mp3, .ogg)");
    burnCmd->add_option("--image", b.image, "burn this ISO image");
    burnCmd->add_flag("--offline", b.offline,
                      "leave the job to the server and exit once it has it");
    addBurnOptions(burnCmd, b, true);
    addUploadOptions(burnCmd, b);
    burnCmd->footer(
        "Examples:\n  quillburn burn --verify ~/photos\n"
        "  quillburn -u alice burn --session backup --volume-id BACKUP ~/work\n"
        "  quillburn -u alice burn --session backup --resume ~/work\n"
        "  quillburn burn --audio --copies 2 one.wav two.mp3\n"
        "  quillburn burn --image disc.iso --writer 2 --offline");

    CLI::App* copyCmd = app.add_subcommand("copy", "copy a disc from a reader onto blank media");
    addBurnOptions(copyCmd, b, false);
    copyCmd->footer("Examples:\n  quillburn copy --copies 3\n  quillburn copy --verify --writer 1");

    CLI::App* blankCmd = app.add_subcommand("blank", "blank a rewritable disc");
    blankCmd->add_option("MODE", blankMode, "all, fast (default) or session")
        ->check(CLI::IsMember({"all", "fast", "session"}));
    blankCmd->add_option("--writer", b.writer, "the writer: its number or a part of its label");
    blankCmd->add_option("--medium", b.medium, "medium kind (CD-RW, DVD-RW, DVD+RW)");
    blankCmd->footer("Examples:\n  quillburn blank\n  quillburn blank all --writer 1");

    CLI::App* readCmd =
        app.add_subcommand("read-image", "read a disc into an image kept in a server session");
    // Fills the same field as --session elsewhere; simpleJob() passes it on to newSession.
    readCmd->add_option("SESSION", b.session, "the session that keeps the image")->required();
    readCmd->add_option("--writer", b.writer, "the drive: its number or a part of its label");
    readCmd->footer("Example:\n  quillburn -u alice read-image master-disc");

    CLI::App* checkCmd = app.add_subcommand(
        "check-disc", "check a disc in a writer against the checksum manifest on it");
    checkCmd->add_option("--writer", b.writer, "the drive: its number or a part of its label");
    checkCmd->footer("Example:\n  quillburn check-disc --writer 1");

    CLI::App* downloadCmd = app.add_subcommand(
        "download-image", "build the image of files on the server and save it here");
    // Positional arguments are filled in the order in which they are added, so FILE has to stay
    // before PATH, which takes all the words that remain.
    downloadCmd->add_option("FILE", file, "the image file to write")->required();
    downloadCmd->add_option("PATH", b.paths, "files and directories (their contents)")->required();
    downloadCmd->add_option("--placeholder", b.placeholders,
                            "a file of the PATHs that is not sent: its bytes are filled in here");
    addImageOptions(downloadCmd, b);
    addUploadOptions(downloadCmd, b);
    downloadCmd->footer(
        "Examples:\n  quillburn download-image disc.iso ~/photos\n"
        "  quillburn download-image --placeholder ~/big.mkv disc.iso ~/big.mkv ~/notes");

    CLI::App* writersCmd = app.add_subcommand("writers", "list the server's writers");
    writersCmd->footer("Example:\n  quillburn -s burner:12411 writers");
    CLI::App* sessionsCmd = app.add_subcommand("sessions", "list your sessions on the server");
    sessionsCmd->footer("Example:\n  quillburn -u alice sessions");
    std::string removedSession;
    CLI::App* rmSessionCmd =
        app.add_subcommand("rm-session", "remove one of your sessions from the server");
    rmSessionCmd->add_option("NAME", removedSession, "the session")->required();
    rmSessionCmd->footer("Example:\n  quillburn -u alice rm-session backup");
    CLI::App* statusCmd =
        app.add_subcommand("status", "the server, its features, writers and your sessions");
    statusCmd->footer("Example:\n  quillburn --json status");
    CLI::App* serversCmd =
        app.add_subcommand("servers", "list the servers announced on the network (DNS-SD)");
    serversCmd->footer(
        "Examples:\n  quillburn servers --timeout 5\n  quillburn --server auto burn ~/photos\n"
        "  quillburn --server burner1,burner2 burn ~/photos");
    CLI::App* cancelCmd =
        app.add_subcommand("cancel", "cancel the jobs that quillburn follows on this machine");
    cancelCmd->add_option("PID", pids, "process ids of the quillburn runs (default: all of yours)");
    cancelCmd->footer("Examples:\n  quillburn cancel\n  quillburn cancel 4711");

    std::string helpVerb;
    CLI::App* helpCmd = app.add_subcommand("help", "the verbs, or the options of one verb");
    helpCmd->add_option("VERB", helpVerb, "the verb");
    helpCmd->footer("Examples:\n  quillburn help\n  quillburn help burn");

    std::vector<std::string> args = withEnvironment(argc, argv);
    const std::vector<std::string> given = args;  // parse() takes them away
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp& e) {
        // exit() prints the text asked for and returns the code to end with.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Without a recognised verb the message is about the verb and may suggest one. Otherwise
        // the parser's own message is shown, with a pointer to the help of that verb.
        if (app.get_subcommands().empty()) {
            fprintf(stderr, "quillburn: %s\n", unknownVerb(app, given).c_str());
            return kUsage;
        }
        std::string verb = app.get_subcommands().back()->get_name();
        fprintf(stderr, "quillburn: %s\n(quillburn help %s shows its options)\n", e.what(),
                verb.c_str());
        return kUsage;
    }

    std::string verb;
    // require_subcommand(1) has made sure that there is exactly one.
    for (CLI::App* sub : app.get_subcommands()) verb = sub->get_name();
    if (verb == "help") {
        if (helpVerb.empty() || helpVerb == "help") {
            // app.help() would show the selected verb's, that is help's own.
            fputs(app.get_formatter()
                      ->make_help(&app, "quillburn", CLI::AppFormatMode::Normal)
                      .c_str(),
                  stdout);
            return kDone;
        }
        CLI::App* sub = nullptr;
        // Searched by hand because get_subcommand() throws for a name it does not know, and here
        // such a name should get a suggestion.
        for (CLI::App* candidate : app.get_subcommands({}))
            if (candidate->get_name() == helpVerb) sub = candidate;
        if (!sub) {
            fprintf(stderr, "quillburn: %s\n", unknownVerb(app, {helpVerb}).c_str());
            return kUsage;
        }
        fputs(sub->help("quillburn").c_str(), stdout);
        return kDone;
    }
    warnOfUnknownKeys(app);
    const bool json = s.json;
    std::unique_ptr<EventSink> events;
    // JSON objects go to standard output and messages for people to standard error, so a script
    // can read the one without the other.
    if (json)
        events = std::make_unique<JsonSink>(stdout);
    else
        events = std::make_unique<TerminalSink>(stderr, stdout, s.verbose, displayFor(stderr));
    // Installed before any connection, since the stop check and the cancelling of jobs rely on its
    // counters. The code is for the interrupt that ends the process in the handler, when main()
    // does not return.
    interrupt::install(kCancelled);

    nlohmann::json result;
    int code = kDone;
    std::string error;
    // The handlers below are tried from top to bottom, so the particular ones have to stay before
    // the general ones: Failure is a std::exception too, and the last handler would take it and
    // lose its exit code.
    try {
        s.medium = b.medium;
        // cancel works on processes of this machine and servers browses the network itself, so
        // neither needs a server chosen.
        if (verb != "cancel" && verb != "servers" && manyServers(s.server))
            s.candidates = candidateServers(s);
        if (verb == "burn") {
            code = burn(s, b, *events, result);
        } else if (verb == "copy") {
            code = simpleJob(s, b, *events, result, "copy", "burnCopy", false);
        } else if (verb == "blank") {
            code = simpleJob(s, b, *events, result, "blank", "blank " + blankMode, false);
        } else if (verb == "read-image") {
            if (s.user.empty())
                throw Failure(
                    kUsage, "read-image needs --user: anonymous sessions end with the connection");
            code = simpleJob(s, b, *events, result, "read-image", "readImage", true);
        } else if (verb == "check-disc") {
            code = simpleJob(s, b, *events, result, "check-disc", "checkDisc", false);
        } else if (verb == "download-image") {
            code = downloadImage(s, b, file, *events, result);
        } else if (verb == "servers") {
            code = listServers(s, result);
        } else if (verb == "cancel") {
            code = cancelFollowers(pids, *events, result);
        } else if (verb == "rm-session") {
            code = removeSession(s, removedSession, *events, result);
        } else {
            // Only writers, sessions and status are left here; help has returned above.
            code = listing(s, *events, result, verb);
        }
    } catch (const Failure& f) {
        code = f.code;
        error = f.what();
    } catch (const InputError& e) {
        code = kBadInput;
        error = e.what();
    } catch (const LoginRefused& e) {
        code = kLogin;
        error = e.what();
    } catch (const ConnectionError& e) {
        code = kConnection;
        error = e.what();
    } catch (const Interrupted&) {
        // The stop check also fires for a Ctrl-C, but only during an upload, and openAndUpload()
        // turns that case into a Failure. What arrives here follows a SIGTERM.
        code = kCancelled;
        error = "terminated: left without waiting for the server";
    } catch (const ProtocolError& e) {
        code = kConnection;
        error = e.what();
    } catch (const Exception& e) {
        code = kConnection;
        error = std::string("connection lost: ") + e.what();
    } catch (const std::exception& e) {
        // Whatever has no handler of its own, such as a file system error on a local path, is
        // reported as bad input.
        code = kBadInput;
        error = e.what();
    }
    // A verb that threw early leaves result null; the fields below need an object.
    if (!result.is_object()) result = nlohmann::json::object();
    result["verb"] = verb;
    result["ok"] = code == kDone;
    result["exit"] = code;
    if (!error.empty()) {
        result["error"] = error;
        result["summary"] = "quillburn: " + error;
        if (!json) events.reset();  // the bars end before the message
        fprintf(stderr, "quillburn: %s\n", visibleText(error).c_str());
    }
    // On the terminal the sink is gone after an error, as its message has been printed already.
    // With --json the sink is kept, so the output ends with a result object on failure too.
    if (json) {
        // The summary is a text for people and stays out of the JSON.
        result.erase("summary");
        events->result(result);
    } else if (events) {
        events->result(result);
    }
    return code;
}
