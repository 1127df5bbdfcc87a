// The command dispatcher of the command session: one line in, one final reply out. The
// command table (one row per command word, see CommandTable.h) and its handlers.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>

#include "audio/AudioInfo.h"
#include "base/Exception.h"
#include "base/Files.h"
#include "base/Mutex.h"
#include "codec/CommandCodec.h"
#include "config/Config.h"
#include "log/Log.h"
#include "protocol/Accounts.h"
#include "protocol/CommandTable.h"
#include "protocol/Server.h"
#include "protocol/UploadStream.h"
#include "spool/Store.h"

namespace {

using Words = std::vector<std::string>;

// Numbers the saved lines of the whole process, across its connections, so two of them never build
// the same file name. It is raised while lineStrLock is held.
std::atomic<int> savedLines{0};
Mutex lineStrLock;  // saving and pruning of the lineStr directory
constexpr int kSavedLinesPerMinute = 5;

// Removes the oldest files of dir (by modification time; names of one moment by their
// number) until at most keep are left.
void pruneSavedLines(const std::string& dir, size_t keep) {
    // Modification time and name are copied out of the directory first, because the choice of the
    // oldest files needs the complete list before the first one is removed.
    struct Saved {
        timespec modified;
        std::string name;
    };
    std::vector<Saved> files;
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) return;
    while (dirent* entry = readdir(d.get())) {
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        struct stat st;
        // The lookup is relative to the open directory and does not follow links, so a link counts
        // with its own time. An entry that vanished since readdir is passed over.
        if (fstatat(dirfd(d.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        files.push_back({st.st_mtim, std::string(name)});
    }
    if (files.size() <= keep) return;
    // Orders by seconds, then nanoseconds, then name length, then name. Length comes before the
    // text because the number in a name is padded to three digits only: "pid0042.999" is older
    // than "pid0042.1000", though plain text order would put it last.
    auto older = [](const Saved& a, const Saved& b) {
        if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
        if (a.modified.tv_nsec != b.modified.tv_nsec)
            return a.modified.tv_nsec < b.modified.tv_nsec;
        if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
        return a.name < b.name;
    };
    std::sort(files.begin(), files.end(), older);
    // Writing the test as i + keep keeps the unsigned arithmetic from going below zero. With 7
    // files and keep 5 it removes the entries 0 and 1. A file that is already gone (ENOENT) counts
    // as removed and is not logged.
    for (size_t i = 0; i + keep < files.size(); i++)
        if (unlinkat(dirfd(d.get()), files[i].name.c_str(), 0) != 0 && errno != ENOENT)
            Log::the().log(3, "saveLineStr(): cannot remove an old lineStr file");
}

// Counted from 1 at the directory that statEntry names, so the contents of directories at levels 1
// to 10 are added up and anything deeper is left out.
constexpr int kTreeDepth = 10;
constexpr size_t kMaxDummyText = 1024;
constexpr size_t kMaxProjectPath = 1023;
constexpr size_t kLabelLength = 27;

String str(std::string_view text) {
    return String(text);
}

// Clears the whole capacity, not just the current length, since a longer earlier value may have
// left bytes behind the end. explicit_bzero is used because the compiler may drop a plain memset
// of memory that is not read again.
void wipe(std::string& text) {
    explicit_bzero(text.data(), text.capacity());
    text.clear();
}

// Joins with one slash between the parts and none at the end: "/srv/" and "music/" give
// "/srv/music". An empty name gives the directory itself, which is how a request for "/" ends up
// at the top of the export directory.
std::string joinPath(const std::string& dir, std::string_view name) {
    std::string path = dir;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    path += '/';
    path.append(name);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string withoutLeadingSlashes(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && text[i] == '/') i++;
    return std::string(text.substr(i));
}

// Counts bytes, not characters. A text shorter than n comes back whole, so callers need no length
// test of their own.
std::string cut(std::string_view text, size_t n) {
    return std::string(text.substr(0, n));
}

// Marked noreturn because the handlers declare size, mode and mtime without a value and read them
// only after the parse tests passed; this call must not come back to them.
[[noreturn]] void commandError() {
    throw Exception("error in command");
}

// Accepts a suffix in all small or all capital letters; a mixed one such as ".Mp3" gives null, and
// the entry is then listed without a playing time.
const char* audioKind(std::string_view name) {
    static const struct {
        const char* lowerSuffix;
        const char* upperSuffix;
        const char* kind;
    } kinds[] = {{".mp3", ".MP3", "MP3"}, {".ogg", ".OGG", "OGG"}, {".wav", ".WAV", "WAV"}};
    for (const auto& k : kinds)
        if (name.ends_with(k.lowerSuffix) || name.ends_with(k.upperSuffix)) return k.kind;
    return nullptr;
}

// Reads the names completely before the caller works on them, and sorts them by byte value, so
// listings and checksum runs come out in the same order each time. The caller keeps ownership of
// dir.
std::vector<std::string> sortedEntries(DIR* dir) {
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// kilobytes is a sum of sizes rounded up file by file, so it can exceed the rounded total of the
// bytes: two files of 100 bytes count as 2 KB.
struct TreeSize {
    long long files = 0;
    long long kilobytes = 0;
};

// Symbolic links to directories are not followed, so loops cannot occur.
void walkTree(const std::string& path, int depth, TreeSize& size) {
    // Adds to size and never clears it, so the caller passes a fresh one. A directory that cannot
    // be opened adds nothing and does not stop the walk.
    if (depth > kTreeDepth) return;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
    if (!dir) return;
    for (const std::string& name : sortedEntries(dir.get())) {
        std::string child = joinPath(path, name);
        struct stat st;
        if (lstat(child.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            walkTree(child, depth + 1, size);
            continue;
        }
        // A link to a file counts with the size of its target, because stat overwrites what lstat
        // found. A dangling link is skipped here, and a link to a directory by the next test.
        if (S_ISLNK(st.st_mode) && stat(child.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) continue;
        size.files += 1;
        // Rounds up to whole kilobytes: 1 byte gives 1, 1024 bytes give 1, 1025 bytes give 2, and
        // an empty file gives 0 while still counting as a file.
        size.kilobytes += (static_cast<long long>(st.st_size) + 1023) / 1024;
    }
}

// The byte count that an upload command announces for the stream after its line.
struct Announced {
    bool present = false;   // the command carries bytes on the stream
    bool readable = false;  // bytes holds the count; else its digits go beyond 64 bits
    long long bytes = 0;
};

// Finds the announced size from the command's row, before the handler runs. "putTrack iso 4096"
// gives present with 4096 bytes. A size of twenty nines is present but not readable, as it exceeds
// 64 bits. "putTrack iso abc" and a line with the wrong number of words announce nothing, so no
// bytes are dropped for them.
Announced announcedUpload(const Words& w) {
    const commands::Row* row = w.empty() ? nullptr : commands::find(w[0]);
    if (!row || row->uploadWords == 0 || w.size() != row->uploadWords) return {};
    Announced announced;
    const std::string& word = w[row->uploadSize];
    if (CommandCodec::parseDecimal(word, announced.bytes)) {
        announced.present = true;
        announced.readable = true;
    } else if (!word.empty() &&
               std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        announced.present = true;
    }
    return announced;
}

// Kinds are compared exactly, in small letters; "WAV" is not an audio kind here, unlike the file
// suffixes in audioKind.
bool isAudioKind(std::string_view kind) {
    return kind == "wav" || kind == "mp3" || kind == "ogg";
}

// The features an audio kind of putTrack and linkTrack needs.
void checkTrackKind(const Config& c, std::string_view kind) {
    // The general audio switch is tested first, so an mp3 track with both switches off is answered
    // "no audio CD support". A wav track needs that switch alone, the other two formats their
    // decoder as well.
    if (isAudioKind(kind) && !c.getActiveBoolean("audioCDSupport"))
        throw Exception("no audio CD support");
    if (kind == "mp3" && !c.getActiveBoolean("MP3decoding")) throw Exception("no MP3 decoding");
    if (kind == "ogg" && !c.getActiveBoolean("oggDecoding")) throw Exception("no ogg decoding");
}

bool hasControlCharacter(std::string_view text) {
    // The cast matters where char is signed: the bytes of a UTF-8 letter lie at 0x80 and above,
    // would turn negative, and would wrongly count as below 0x20.
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    return false;
}

// A decoded control character ("%0A") in a name would end up in log lines, directory names
// and tool arguments, so such a name is malformed.
void refuseControlCharacters(const commands::Row* row, const Words& w) {
    // Works on the decoded words, since an encoded "%0A" looks harmless before decoding. A first
    // index of 0 means that each word after the command is checked; {1, 0} checks word 1 alone,
    // {1, 5} words 1 and 5. Index 0 in the second loop is an empty place, not the command word. A
    // word the line lacks passes, because the handler checks the count.
    if (!row || !row->malformed) return;
    auto bad = [&w](size_t i) { return i < w.size() && hasControlCharacter(w[i]); };
    bool found = false;
    if (row->names[0] == 0)
        for (size_t i = 1; i < w.size(); i++) found = found || bad(i);
    for (size_t i : row->names) found = found || (i != 0 && bad(i));
    if (found) throw Exception(row->malformed);
}

}  // namespace

// ------------------------------------------------------------------ command handlers

// The handlers of the command table; members of a friend of Server, so that they work on
// the session's state.
struct CommandHandlers {
    static void onBlank(Server& s, const Words& w, const std::string&) {
        s.worked_.store(true);  // also while the job waits for a writer
        // Lowered before the job starts, as in the other job handlers, so that a request left over
        // from an earlier job does not carry into this one.
        s.cancelRequested_.store(false);
        s.services_.jobs.blank(s, w);
    }
    static void onBurnCopy(Server& s, const Words&, const std::string&) {
        if (!s.services_.config.getActiveBoolean("copySupport")) throw Exception("not supported");
        s.worked_.store(true);
        s.cancelRequested_.store(false);
        s.services_.jobs.burnCopy(s);
    }
    static void onBurnSession(Server& s, const Words& w, const std::string& line) {
        // The session is checked before the options change, so a refused order leaves closeCD and
        // burnOffline as they were.
        s.requireSession();
        // Looks for the word anywhere in the line as it was read, and with regard to case.
        // "--reserveWriterOffline" has a capital O and is therefore not found by the "offline"
        // search, which is why it has its own test on the decoded word.
        if (line.find("multi") != std::string::npos) s.options_.closeCD = 0;
        if (line.find("offline") != std::string::npos)
            s.options_.burnOffline = BurnOffline::kOffline;
        if (w.size() == 2 && equalsIgnoreCase(w[1], "--reserveWriterOffline")) {
            // Answered before the order joins a queue: from here on it runs offline,
            // and a client that leaves while the writers are busy loses nothing.
            s.options_.burnOffline = BurnOffline::kOffline;
            try {
                s.okThenQuiet("reserving and burning offline");
            } catch (const Exception& e) {
                // A client already gone hears nothing; the order goes on all the same.
                Log::the().log(3, emptyString + "burnSession: " + e.getMessage());
            }
        }
        s.cancelRequested_.store(false);
        s.services_.jobs.burnSession(s);
        // Reached only when the job returns normally. If it throws, the session stays open and the
        // client can order the burn again without sending its files once more.
        s.session_.reset();
    }
    static void onChangePassword(Server& s, const Words& w, const std::string&) {
        if (w.size() != 2) commandError();
        // The login is required because the account changed is the one of userId_, never one named
        // in the line. Before a login userId_ may hold a name put together from "system" and
        // "user", which proves nothing.
        s.requireLogin();
        s.services_.accounts.changePassword(s.userId_.view(), w[1]);
        s.ok("");
    }
    static void onClient(Server& s, const Words& w, const std::string&) {
        // Lines of another length and unknown keys are still answered "OK ", so a client may
        // announce things the session does not use. Name and third word are stored joined without
        // a blank.
        if (w.size() == 3) {
            if (w[1].starts_with("quillStudio")) s.clientId_ = str(w[1] + w[2]);
            if (w[1] == "locale") s.language_ = str(w[2]);
        }
        s.ok("");
    }
    static void onCloseSession(Server& s, const Words&, const std::string&) {
        s.session_.reset();
        s.ok("");
    }
    static void onCreateImage(Server& s, const Words&, const std::string&) {
        s.requireSession();
        // The ID and the directory are copied out before the session is let go, because the job
        // works with these two texts while session_ is already empty. After this command the
        // client has to open a session again, also when the job fails.
        String identifier = s.session_->id();
        String directory = s.session_->directory();
        s.session_.reset();
        s.cancelRequested_.store(false);
        s.services_.jobs.createImage(s, identifier, directory);
    }
    static void onGetSessionInfo(Server& s, const Words& w, const std::string&) {
        if (w.size() != 2) throw Exception(str(std::string("in command ") + w[0]));
        // ownerPart makes the lookup one among the caller's own sessions: a name that belongs to
        // somebody else is searched under this owner and not under theirs.
        SessionInfo info = s.services_.spool.getSessionInfo(str(s.ownerPart()), str(w[1]));
        s.messagef("HINT", "files %d", info.files);
        s.messagef("HINT", "tracks %d", info.tracks);
        s.ok("");
    }
    static void onLinkFile(Server& s, const Words& w, const std::string&) { s.linkFileCommand(w); }
    static void onLinkTrack(Server& s, const Words& w, const std::string&) {
        if (w.size() != 3) commandError();
        s.requireSession();
        // The order of the checks goes from the text of the line to the file system: parent
        // components, allowed kind, existence and place, type. linkTrack runs last, so a refused
        // command adds no track to the session.
        Server::checkPath(w[1]);
        Server::checkPath(w[2]);
        checkTrackKind(s.services_.config, w[2]);
        std::string path = s.exportPath(w[1]);
        struct stat st;
        // A link out of the export directory is as absent as a missing file.
        if (stat(path.c_str(), &st) != 0 || !s.insideExportDirectory(path))
            throw Exception(str(std::string("Track ") + w[1] + " does not exist on the server"));
        // An audio kind must be a regular file. Other kinds may name a directory, and for those
        // the links inside are checked as well, since the tree is read later through this one
        // link.
        if (isAudioKind(w[2]) && !S_ISREG(st.st_mode))
            throw Exception(str(std::string("Cannot open track ") + w[1] + " on the server"));
        if (S_ISDIR(st.st_mode)) s.refuseLinksOutOf(path, w[1]);
        s.session_->linkTrack(str(path), str(w[2]));
        s.ok("track linked");
    }
    static void onList(Server& s, const Words& w, const std::string&) {
        if (w.size() != 2) commandError();
        s.listDirectory(w[1]);
    }
    static void onListProjects(Server& s, const Words&, const std::string&) {
        s.requireLogin();
        s.listProjects();
    }
    static void onListSessions(Server& s, const Words&, const std::string&) {
        // At most 100 names are asked for, which bounds the reply. onRemoveSession passes
        // INT32_MAX instead, because there a name beyond the hundredth must still be found.
        for (const String& name : s.services_.spool.listSessions(str(s.ownerPart()), 100))
            s.message("HINT", name);
        s.ok("");
    }
    static void onListWriters(Server& s, const Words&, const std::string&) {
        for (const String& label : s.services_.writers.writerLabels())
            s.message("HINT", str(cut(label.view(), kLabelLength)));
        s.ok("");
    }
    // The writers that failed their last two writes, one label a line (an addition:
    // listWriters stays as it was).
    static void onSuspectWriters(Server& s, const Words&, const std::string&) {
        // The position in the label list serves as the number of the writer slot, so the two must
        // stay in the same order. Labels are cut as in listWriters, which lets a client compare
        // the two replies.
        const std::vector<String> labels = s.services_.writers.writerLabels();
        for (size_t i = 0; i < labels.size(); i++) {
            if (s.services_.writers.slot(static_cast<int>(i)).suspect)
                s.message("HINT", str(cut(labels[i].view(), kLabelLength)));
        }
        s.ok("");
    }
    static void onLoadProject(Server& s, const Words& w, const std::string&) {
        if (w.size() != 2) commandError();
        s.requireLogin();
        s.loadProject(w[1]);
    }
    static void onLogin(Server& s, const Words& w, const std::string&) {
        if (w.size() != 3) commandError();
        // At protocol levels up to 2 the reply is given without a password check, and loggedIn_
        // stays false: commands that call requireLogin still answer "Not logged in." afterwards.
        if (s.options_.protocolLevel <= 2) {
            s.ok("LOGIN completed");
            return;
        }
        String hash;
        try {
            // The account check may throw, and both outcomes then pass through holdLoginAnswer
            // before anything is answered. Its second argument tells a failed login (true) from a
            // good one (false); a false result means the client left during the wait.
            hash =
                s.services_.accounts.login(w[1], w[2], s.services_.config.getActiveBoolean("PAM"));
        } catch (const Exception&) {
            if (!s.holdLoginAnswer(w[1], true)) {
                // Gone while waiting: no reply, and the session ends.
                s.quiet_.store(true);
                s.terminate_ = true;
            }
            throw;
        }
        if (!s.holdLoginAnswer(w[1], false)) {
            s.quiet_.store(true);
            s.terminate_ = true;
            return;
        }
        // The identity is set only after the wait, so a session that ends there never counts as
        // logged in. The login replaces an ID put together by "user", and userIdSet_ keeps a later
        // "user" from replacing it again.
        s.userId_ = str(w[1]);
        s.userIdSet_ = true;
        s.passwordHash_ = hash;
        s.loggedIn_ = true;
        s.ok("LOGIN completed");
    }
    static void onMkdir(Server& s, const Words& w, const std::string&) {
        long long mode, mtime;
        // The mode must be a valid octal number but is not handed on; the session receives just
        // the path and the time. The flag true on parseDecimal belongs to the time, the sizes
        // elsewhere are parsed without it.
        if (w.size() != 4 || !CommandCodec::parseOctal(w[2], mode) ||
            !CommandCodec::parseDecimal(w[3], mtime, true))
            commandError();
        s.requireSession();
        Server::checkPath(w[1]);
        s.session_->mkdir(str(w[1]), static_cast<time_t>(mtime));
        s.ok("directory created");
    }
    static void onNewAccount(Server& s, const Words& w, const std::string&) {
        if (w.size() != 3) commandError();
        s.services_.accounts.newAccount(w[1], w[2],
                                        s.services_.config.getActiveBoolean("managedAccounts"));
        s.ok("added");
    }
    static void onNewSession(Server& s, const Words& w, const std::string&) {
        s.openSession(w, true);
    }
    static void onNoop(Server& s, const Words&, const std::string&) { s.ok(""); }
    static void onOpenSession(Server& s, const Words& w, const std::string&) {
        s.openSession(w, false);
    }
    // Not a command of the original set: quillburn's --resume reopens a named session and
    // goes on in its last data track, so that what it sends after an interruption lands
    // in the track a burn images.
    static void onResumeSession(Server& s, const Words& w, const std::string&) {
        if (w.size() != 2) commandError();
        s.requireLogin();
        s.openSession(w, false, true);
    }
    // Not a command of the original set either: quillburn's rm-session removes one of the
    // login's sessions by name; an open one stays ("Cannot remove an active session.").
    static void onRemoveSession(Server& s, const Words& w, const std::string&) {
        if (w.size() != 2) commandError();
        s.requireLogin();
        // The request is compared by session ID and not by name, because makeSessionID decides
        // which directory a name leads to. Only an ID that one of the owner's listed sessions also
        // yields is removed, so the typed name alone never selects what is deleted.
        const String owner = str(s.ownerPart());
        const String id = Store::makeSessionID(owner, str(w[1]));
        bool found = false;
        for (const String& name : s.services_.spool.listSessions(owner, INT32_MAX))
            found = found || Store::makeSessionID(owner, name).equals(id);
        if (!found) throw Exception(str("no session " + w[1]));
        s.services_.spool.remove(id);
        s.ok("session removed");
    }
    static void onPutDummy(Server& s, const Words& w, const std::string&) {
        long long size, mode, mtime;
        if (w.size() != 6 || !CommandCodec::parseDecimal(w[2], size) ||
            !CommandCodec::parseOctal(w[3], mode) || !CommandCodec::parseDecimal(w[4], mtime, true))
            commandError();
        // The declared size must leave room for the placeholder text. Around the name stand 10
        // fixed characters (7 in front, a blank, and " *") and the digits of size, so 20 leaves
        // ten digits. A name of 30 bytes needs a size of at least 50; with 49 the command is
        // refused.
        const std::string& text = w[5];
        if (text.size() > kMaxDummyText || static_cast<long long>(text.size()) + 20 > size)
            commandError();
        s.requireSession();
        Server::checkPath(w[1]);
        // The placeholder holds the name as the replies encode it, so that a name with a
        // blank still reads as one word where the image download recognises it.
        std::string content =
            "///... " + std::to_string(size) + " " + CommandCodec::encodeName(text) + " *";
        s.session_->putDummy(str(content), str(w[1]), size, static_cast<int>(mode),
                             static_cast<time_t>(mtime));
        s.ok("dummy created");
    }
    static void onPutFile(Server& s, const Words& w, const std::string&) {
        long long size, mode, mtime;
        if (w.size() != 5 || !CommandCodec::parseDecimal(w[2], size) ||
            !CommandCodec::parseOctal(w[3], mode) || !CommandCodec::parseDecimal(w[4], mtime, true))
            commandError();
        s.requireSession();
        Server::checkPath(w[1]);
        // Counted before the data is read, so the counter holds announced bytes, also when the
        // upload fails later. The checks above come first, so a refused line is not counted; its
        // bytes are dropped by execute.
        s.uploadedBytes_ += static_cast<uint64_t>(size);
        String name = str(w[1]);
        // The store reads from the upload stream, which is limited to the announced size, and not
        // from the connection itself. If putFile throws or reads less, withUpload drops the rest,
        // and the next line is read from the right place.
        s.withUpload(size, [&](UploadStream& in) {
            s.session_->putFile(in, name, size, static_cast<int>(mode), static_cast<time_t>(mtime));
        });
        s.ok("file stored");
    }
    static void onPutFileContinue(Server& s, const Words& w, const std::string&) {
        long long size;
        if (w.size() != 2 || !CommandCodec::parseDecimal(w[1], size)) commandError();
        s.requireSession();
        s.uploadedBytes_ += static_cast<uint64_t>(size);
        // The size is passed twice on purpose: withUpload limits the stream with it, and
        // putFileContinue learns how much to add to the file begun by putFileStart. The file stays
        // open until putFileEnd gives it mode and time.
        s.withUpload(size, [&](UploadStream& in) { s.putFileContinue(in, size); });
    }
    static void onPutFileEnd(Server& s, const Words& w, const std::string&) {
        long long mode, mtime;
        if (w.size() != 3 || !CommandCodec::parseOctal(w[1], mode) ||
            !CommandCodec::parseDecimal(w[2], mtime, true))
            commandError();
        s.requireSession();
        s.putFileEnd(static_cast<int>(mode), static_cast<time_t>(mtime));
        s.ok("file closed");
    }
    static void onPutFileStart(Server& s, const Words& w, const std::string&) {
        if (w.size() != 2 && w.size() != 3) commandError();
        s.requireSession();
        Server::checkPath(w[1]);
        // The third word is optional and reaches putFileStart as an empty text when it is absent.
        s.putFileStart(str(w[1]), str(w.size() == 3 ? w[2] : std::string()));
        s.ok("file created");
    }
    static void onPutTrack(Server& s, const Words& w, const std::string&) {
        long long size;
        if (w.size() != 3 || !CommandCodec::parseDecimal(w[2], size)) commandError();
        s.requireSession();
        const std::string& kind = w[1];
        checkTrackKind(s.services_.config, kind);
        // Kind and path are checked before newTrack, so a refused upload leaves no empty track
        // behind. The kind is checked as a path because it comes from the client and is handed to
        // the store.
        Server::checkPath(kind);
        // "continue" starts no track: its data goes on in the one the session has. An upload can
        // thus be sent in pieces, for example "putTrack iso 1000" followed by "putTrack continue
        // 500". trackInformation is remembered in the options and survives a reset of them.
        if (kind != "continue") {
            s.session_->newTrack(str(kind), false);
            if (kind == "inf") s.options_.trackInformation = 1;
        }
        s.uploadedBytes_ += static_cast<uint64_t>(size);
        s.withUpload(size, [&](UploadStream& in) { s.session_->putTrackData(in, size); });
        s.ok("file stored");
    }
    static void onQuit(Server& s, const Words&, const std::string&) {
        Log::the().log(3, "connection terminated by client");
        // Answered before terminate_ is set, so the client still gets the reply to its last
        // command.
        s.ok("");
        s.terminate_ = true;
    }
    static void onReadImage(Server& s, const Words&, const std::string&) {
        if (!s.services_.config.getActiveBoolean("importImageSupport"))
            throw Exception("not supported");
        s.requireSession();
        // The track is made before the job because the image is read into it. Should the job
        // throw, it is dropped again and the error goes on to the client; on success the session
        // is closed, and its content stays in the spool.
        s.session_->newTrack("iso", false);
        s.cancelRequested_.store(false);
        try {
            s.services_.jobs.readImage(s);
        } catch (...) {
            // No image came of it: later tracks must follow without a gap.
            if (s.session_) s.session_->dropLastTrack();
            throw;
        }
        s.session_.reset();
    }
    // Not a command of the original set: the disc in the chosen writer against its manifest.
    static void onCheckDisc(Server& s, const Words& w, const std::string&) {
        if (w.size() != 1) commandError();
        s.cancelRequested_.store(false);
        s.services_.jobs.checkDisc(s);
    }
    static void onRemove(Server& s, const Words& w, const std::string&) {
        if (w.size() != 2) commandError();
        s.requireSession();
        Server::checkPath(w[1]);
        s.session_->remove(str(w[1]));
        s.ok("file removed");
    }
    static void onSaveProject(Server& s, const Words& w, const std::string&) {
        if (w.size() != 2) commandError();
        s.requireLogin();
        s.saveProject(w[1]);
    }
    static void onSetProtocol(Server& s, const Words& w, const std::string&) {
        long long n;
        // The upper limit protects the conversion to int below. Level 0 is accepted and behaves
        // like the low levels.
        if (w.size() != 2 || !CommandCodec::parseDecimal(w[1], n) || n > INT32_MAX)
            throw Exception("invalid");
        s.options_.protocolLevel = static_cast<int>(n);
        // Raising the level above 1 turns both outputs on, but going back to 1 does not turn them
        // off. Options already set keep their values; the new level takes effect on them at the
        // next reset, as when a session is opened.
        if (n > 1) {
            s.showCdrecord_.store(true);
            s.showMkisofs_.store(true);
        }
        s.ok("");
    }
    static void onSetShowCdrecord(Server& s, const Words&, const std::string&) {
        s.showCdrecord_.store(true);
        s.ok("");
    }
    static void onSetShowMkisofs(Server& s, const Words&, const std::string&) {
        s.showMkisofs_.store(true);
        s.ok("");
    }
    static void onStat(Server& s, const Words& w, const std::string&) {
        if (w.size() != 2) commandError();
        Server::checkPath(w[1]);
        s.statEntry(w[1]);
    }
    static void onSystem(Server& s, const Words& w, const std::string&) {
        if (w.size() > 1) s.systemName_ = str(w[1]);
        if (w.size() > 2) s.systemVersion_ = str(w[2]);
        s.ok("");
    }
    static void onUser(Server& s, const Words& w, const std::string&) {
        if (w.size() > 1 && !equalsIgnoreCase(w[1], "noID")) {
            s.clientUserId_ = str(w[1]);
            s.clientUserIdKnown_ = true;
        }
        if (w.size() > 2) s.clientUserName_ = str(w[2]);
        // Builds a provisional ID once, from what the client has said so far: "system Linux"
        // followed by "user 1000 guest" gives "Linux-1000-guest", and "user noID guest" gives
        // "Linux-guest". "system" must therefore come first to be part of it. Later "user" lines
        // still update the client fields but no longer the ID.
        if (!s.userIdSet_) {
            std::string id = s.systemName_.str() + "-";
            if (s.clientUserIdKnown_) id += s.clientUserId_.str() + "-";
            id += s.clientUserName_.str();
            s.userId_ = str(cut(id, 1023));
            s.userIdSet_ = true;
        }
        s.ok("");
    }
    static void onVm(Server& s, const Words&, const std::string&) { s.ok(""); }

    // ---------------------------------------------------------------- burn options
    // The option commands are answered "OK " by the dispatcher once they return.

    template <int BurnOptions::*flag>
    static void onSetFlag(Server& s, const Words&, const std::string&) {
        // One instance is made per option from the pointer to its member, so a new switch of type
        // int needs a table row and no handler. It can only switch on; going back to 0 takes a
        // reset of the options.
        s.options_.*flag = 1;
    }
    static void onSetBurnOffline(Server& s, const Words&, const std::string&) {
        s.options_.burnOffline = BurnOffline::kOffline;
    }
    static String keyText(const std::string& text) {
        return String(std::string_view(cut(text, BurnOptions::kMaxKeyLength)));
    }
    static void onSetOverburn(Server& s, const Words&, const std::string&) {
        // Without the feature the option stays 0 and the command is still answered "OK ", in
        // contrast to setVerify, which throws.
        s.options_.overburn = s.services_.config.getActiveBoolean("overburnSupport") ? 1 : 0;
    }
    // Not a command of the original set: the disc gets the checksum manifest, and the open
    // session hashes the files it receives from now on.
    static void onSetChecksums(Server& s, const Words&, const std::string&) {
        s.options_.checksums = 1;
        if (s.session_) s.session_->setChecksums(true);
    }
    static void onSetVerify(Server& s, const Words&, const std::string&) {
        if (s.services_.config.getActiveInt("verify") <= 0) throw Exception("not supported");
        s.options_.verify = 1;
    }
    static void onSetWaitForEmptyCD(Server& s, const Words&, const std::string&) {
        s.options_.waitForEmpty = 1;
        // Clearing the key undoes an earlier setAcceptKey, so the last of the two commands
        // decides.
        s.options_.acceptKey = "";
    }
    static void onSetCopies(Server& s, const Words& w, const std::string&) {
        long long n;
        // A count outside 1 to maxCopies is refused and the earlier value stays, because a
        // silently smaller number of discs would mislead the client. A speed that is too high is
        // merely lowered in onSetSpeed.
        if (w.size() != 2 || !CommandCodec::parseDecimal(w[1], n) || n < 1 ||
            n > s.services_.config.maxCopies)
            throw Exception("missing or invalid argument");
        s.options_.copies = static_cast<int>(n);
    }
    static void onSetSpeed(Server& s, const Words& w, const std::string&) {
        long long n;
        if (w.size() != 2 || !CommandCodec::parseDecimal(w[1], n))
            throw Exception("missing or invalid argument");
        // Taking the smaller value in 64 bits comes before the narrowing to int. With maxSpeed 48,
        // a request for 52 gives 48 and one for 16 stays 16; 0, the reset value, is accepted too.
        s.options_.speed = static_cast<int>(std::min<long long>(n, s.services_.config.maxSpeed));
    }
    static void onSetMedium(Server& s, const Words& w, const std::string&) {
        if (w.size() != 2)
            throw Exception(emptyString + "setMedium [CD-R | CD-RW" +
                            " | DVD-RW | DVD-R | DVD+RW | DVD+R | DVD+R%20DL]");
        // The client sends the name as "DVD+R%20DL", which arrives decoded with a blank; inside
        // the server it is written with an underscore. Names other than the two CD kinds go
        // through checkFeature before the option changes, so a refused one leaves the earlier
        // medium in place.
        String kind = str(w[1] == "DVD+R DL" ? std::string("DVD+R_DL") : w[1]);
        if (!kind.equals("CD-R") && !kind.equals("CD-RW")) s.checkFeature(kind);
        s.options_.medium = kind;
    }
    static void onSetWriter(Server& s, const Words& w, const std::string&) {
        if (w.size() != 2) commandError();
        s.options_.writer = str(w[1]);
    }
    static void onSetVolumeID(Server& s, const Words& w, const std::string&) {
        if (w.size() != 2) throw Exception("setVolumeID <ID>");
        s.options_.volumeID = keyText(w[1]);
    }
    static void onSetWriteProtection(Server& s, const Words& w, const std::string&) {
        if (w.size() != 2) throw Exception("setWriteProtection <key>");
        s.options_.writeProtectionKey = keyText(w[1]);
    }
    static void onSetAcceptKey(Server& s, const Words& w, const std::string&) {
        if (w.size() != 2) throw Exception("setAcceptKey <key>");
        s.options_.acceptKey = keyText(w[1]);
    }
    static void onSetBootImage(Server& s, const Words& w, const std::string&) {
        if (w.size() != 2) throw Exception("setBootImage <filename>");
        Server::checkPath(w[1]);
        // Stored without leading slashes, relative to the data track: "/boot/cd.img" is looked up
        // as "track001/boot/cd.img" in the session directory. Without an open session the name is
        // stored unchecked, and opening one resets the options, this name included.
        const std::string image = withoutLeadingSlashes(w[1]);
        // The image is looked up in the session's data track when the disc is made; a missing
        // one would only fail the burn.
        if (s.session_) {
            struct stat st;
            std::string path = joinPath(s.session_->directory().str(), "track001/" + image);
            if (image.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                throw Exception(str("The boot image " + w[1] + " does not exist in the session"));
        }
        s.options_.bootImage = str(image);
    }
    static void onSetProjectInfo(Server& s, const Words& w, const std::string&) {
        if (w.size() != 5) throw Exception("setProjectInfo <from> <to> <label> <contents>");
        s.options_.projectFrom = str(w[1]);
        s.options_.projectTo = str(w[2]);
        s.options_.projectLabel = str(w[3]);
        s.options_.projectContents = str(w[4]);
    }
    static void onResetOptions(Server& s, const Words&, const std::string&) { s.options_.reset(); }

    // ---------------------------------------------------------------- during a job
    // The accept commands of the cancel check; they run under the options lock.

    static void change(Server& s, const std::string& logText,
                       const std::function<void(BurnOptions&)>& apply) {
        {
            // The lock covers the change alone and is released before the log line is written, so
            // a job thread that wants a snapshot of the options never waits for the log.
            MutexLock guard(s.optionsLock_);
            apply(s.options_);
        }
        Log::the().log(3, str(logText));
    }
    static void acceptEmptyCD(Server& s, const WriterSlot*, const std::string&) {
        change(s, "Server::wasCancelled: setAcceptEmptyCD",
               [](BurnOptions& o) { o.rejectEmpty = 0; });
    }
    static void acceptKey(Server& s, const WriterSlot*, const std::string& argument) {
        // A missing argument becomes "default", so the key is never empty once the client has
        // accepted. A longer one is cut to 32 bytes, the same limit keyText applies, so both ways
        // of setting a key store the same text.
        std::string key =
            argument.empty() ? "default" : argument.substr(0, BurnOptions::kMaxKeyLength);
        change(s, "Server::wasCancelled: setAcceptKey2 <" + key + ">",
               [&key](BurnOptions& o) { o.acceptKey = String(std::string_view(key)); });
    }
    static void acceptMedium(Server& s, const WriterSlot* mine, const std::string&) {
        // With a writer at hand, the kind of disc lying in it becomes the wanted one. While the
        // job still waits in a queue there is none, and the option is written back unchanged. The
        // value is fetched before change takes the lock.
        String medium = mine ? mine->medium.mediumType() : s.options_.medium;
        change(s, "Server::wasCancelled: setAcceptMedium",
               [&medium](BurnOptions& o) { o.medium = medium; });
    }
    static void acceptNonEmptyCD(Server& s, const WriterSlot*, const std::string&) {
        change(s, "Server::wasCancelled: setAcceptNonEmptyCD",
               [](BurnOptions& o) { o.waitForEmpty = 0; });
    }
    static void acceptWithoutUserID(Server& s, const WriterSlot*, const std::string&) {
        change(s, "Server::wasCancelled: setAcceptWithoutUserID",
               [](BurnOptions& o) { o.rejectWithoutUserID = 0; });
    }
};

namespace {

using commands::DuringJob;
using commands::Row;
using enum commands::Flag;

constexpr const char* kError = "error in command";

// One row per command word; the order is the alphabet's. Rows without a handler only
// count inside a project being recorded or during a job.
using H = CommandHandlers;
// Fields must be given in the order in which Row declares them, and those left out take its
// defaults. A row with neither handler nor kSilent, such as "mv", is answered "unknown command"
// outside a project or job. "mkdir" has both handler and kRecorded: it is stored while a project
// is recorded and run otherwise.
const Row kCommands[] = {
    {.name = "add", .flags = kRecorded},
    {.name = "blank", .handler = &H::onBlank},
    {.name = "boot", .flags = kRecorded},
    {.name = "burnCopy", .handler = &H::onBurnCopy},
    {.name = "burnSession", .handler = &H::onBurnSession},
    {.name = "cancel", .flags = kSilent, .duringJob = DuringJob::kCancel},
    {.name = "changePassword", .handler = &H::onChangePassword, .flags = kSecret},
    {.name = "checkDisc", .handler = &H::onCheckDisc},
    {.name = "client", .handler = &H::onClient, .flags = kAnonymous},
    {.name = "closeSession", .handler = &H::onCloseSession},
    {.name = "createImage", .handler = &H::onCreateImage},
    {.name = "getSessionInfo",
     .handler = &H::onGetSessionInfo,
     .malformed = "in command getSessionInfo"},
    {.name = "linkFile", .handler = &H::onLinkFile, .malformed = kError},
    {.name = "linkTrack", .handler = &H::onLinkTrack, .malformed = kError},
    {.name = "list", .handler = &H::onList, .flags = kKeepsProject, .malformed = kError},
    {.name = "listProjects", .handler = &H::onListProjects},
    {.name = "listSessions", .handler = &H::onListSessions},
    {.name = "listWriters", .handler = &H::onListWriters},
    {.name = "loadProject", .handler = &H::onLoadProject, .malformed = kError},
    // Never the password.
    {.name = "login",
     .handler = &H::onLogin,
     .flags = kAnonymous | kSecret,
     .malformed = kError,
     .names = {1, 0},
     .shownWords = 1},
    {.name = "medium", .flags = kRecorded},
    {.name = "mkdir",
     .handler = &H::onMkdir,
     .flags = kRecorded | kQuietLog,
     .malformed = kError,
     .names = {1, 0}},
    {.name = "mv", .flags = kRecorded},
    {.name = "newAccount", .handler = &H::onNewAccount, .flags = kAnonymous, .malformed = kError},
    {.name = "newSession", .handler = &H::onNewSession, .malformed = kError},
    {.name = "noop", .handler = &H::onNoop, .flags = kKeepAlive, .duringJob = DuringJob::kStop},
    {.name = "openSession", .handler = &H::onOpenSession, .malformed = kError},
    {.name = "putDummy", .handler = &H::onPutDummy, .malformed = kError, .names = {1, 5}},
    {.name = "putFile",
     .handler = &H::onPutFile,
     .flags = kQuietLog,
     .malformed = kError,
     .names = {1, 0},
     .uploadWords = 5,
     .uploadSize = 2},
    {.name = "putFileContinue",
     .handler = &H::onPutFileContinue,
     .flags = kQuietLog,
     .uploadWords = 2,
     .uploadSize = 1},
    {.name = "putFileEnd", .handler = &H::onPutFileEnd, .flags = kQuietLog},
    {.name = "putFileStart",
     .handler = &H::onPutFileStart,
     .flags = kQuietLog,
     .malformed = kError},
    {.name = "putTrack", .handler = &H::onPutTrack, .uploadWords = 3, .uploadSize = 2},
    {.name = "quit", .handler = &H::onQuit},
    {.name = "readImage", .handler = &H::onReadImage},
    {.name = "remove", .handler = &H::onRemove, .malformed = kError},
    {.name = "removeSession", .handler = &H::onRemoveSession, .malformed = kError},
    {.name = "resetOptions", .handler = &H::onResetOptions, .flags = kOption},
    {.name = "resumeSession", .handler = &H::onResumeSession, .malformed = kError},
    {.name = "rm", .flags = kRecorded},
    {.name = "saveProject", .handler = &H::onSaveProject, .malformed = kError},
    {.name = "setAcceptEmptyCD",
     .flags = kSilent,
     .duringJob = DuringJob::kAccept,
     .accept = &H::acceptEmptyCD},
    {.name = "setAcceptKey",
     .handler = &H::onSetAcceptKey,
     .flags = kOption,
     .duringJob = DuringJob::kAccept,
     .accept = &H::acceptKey},
    {.name = "setAcceptKey2",
     .flags = kSilent,
     .duringJob = DuringJob::kAccept,
     .accept = &H::acceptKey},
    {.name = "setAcceptMedium",
     .flags = kSilent,
     .duringJob = DuringJob::kAccept,
     .accept = &H::acceptMedium},
    {.name = "setAcceptNonEmptyCD",
     .duringJob = DuringJob::kAccept,
     .accept = &H::acceptNonEmptyCD},
    {.name = "setAcceptWithoutUserID",
     .flags = kSilent,
     .duringJob = DuringJob::kAccept,
     .accept = &H::acceptWithoutUserID},
    {.name = "setBlankTOC", .handler = &H::onSetFlag<&BurnOptions::blankTOC>, .flags = kOption},
    {.name = "setBootImage",
     .handler = &H::onSetBootImage,
     .flags = kOption,
     .malformed = "setBootImage <filename>"},
    {.name = "setBurnOffline",
     .handler = &H::onSetBurnOffline,
     .flags = kOption,
     .duringJob = DuringJob::kOffline},
    {.name = "setChecksums", .handler = &H::onSetChecksums, .flags = kOption},
    {.name = "setCloseCD", .handler = &H::onSetFlag<&BurnOptions::closeCD>, .flags = kOption},
    {.name = "setCopies", .handler = &H::onSetCopies, .flags = kOption},
    {.name = "setDAO", .handler = &H::onSetFlag<&BurnOptions::DAO>, .flags = kOption},
    {.name = "setDVDVideo", .handler = &H::onSetFlag<&BurnOptions::DVDVideo>, .flags = kOption},
    {.name = "setFormat", .handler = &H::onSetFlag<&BurnOptions::format>, .flags = kOption},
    {.name = "setHFS", .handler = &H::onSetFlag<&BurnOptions::HFS>, .flags = kOption},
    {.name = "setHideContents",
     .handler = &H::onSetFlag<&BurnOptions::hideContents>,
     .flags = kOption},
    {.name = "setJoliet", .handler = &H::onSetFlag<&BurnOptions::joliet>, .flags = kOption},
    {.name = "setLaserOff", .handler = &H::onSetFlag<&BurnOptions::laserOff>, .flags = kOption},
    {.name = "setMedium", .handler = &H::onSetMedium, .flags = kOption},
    {.name = "setOverburn", .handler = &H::onSetOverburn, .flags = kOption},
    {.name = "setProjectInfo",
     .handler = &H::onSetProjectInfo,
     .flags = kOption,
     .malformed = "setProjectInfo <from> <to> <label> <contents>"},
    {.name = "setProtocol", .handler = &H::onSetProtocol, .flags = kAnonymous},
    {.name = "setRejectEmptyCD",
     .handler = &H::onSetFlag<&BurnOptions::rejectEmpty>,
     .flags = kOption},
    {.name = "setRejectWithoutUserID",
     .handler = &H::onSetFlag<&BurnOptions::rejectWithoutUserID>,
     .flags = kOption},
    {.name = "setRockRidge", .handler = &H::onSetFlag<&BurnOptions::rockRidge>, .flags = kOption},
    {.name = "setShowCdrecord", .handler = &H::onSetShowCdrecord},
    {.name = "setShowMkisofs", .handler = &H::onSetShowMkisofs},
    {.name = "setSpeed", .handler = &H::onSetSpeed, .flags = kOption},
    {.name = "setUDF", .handler = &H::onSetFlag<&BurnOptions::UDF>, .flags = kOption},
    {.name = "setVerify", .handler = &H::onSetVerify, .flags = kOption},
    {.name = "setVolumeID",
     .handler = &H::onSetVolumeID,
     .flags = kOption,
     .malformed = "setVolumeID <ID>"},
    {.name = "setWaitForEmptyCD", .handler = &H::onSetWaitForEmptyCD, .flags = kOption},
    {.name = "setWriteProtection", .handler = &H::onSetWriteProtection, .flags = kOption},
    {.name = "setWriter", .handler = &H::onSetWriter, .flags = kOption, .malformed = kError},
    {.name = "stat", .handler = &H::onStat, .malformed = kError},
    {.name = "suspectWriters", .handler = &H::onSuspectWriters},
    {.name = "system",
     .handler = &H::onSystem,
     .flags = kAnonymous | kKeepAlive,
     .malformed = kError},
    {.name = "type", .flags = kRecorded},
    {.name = "user", .handler = &H::onUser, .flags = kAnonymous | kKeepAlive, .malformed = kError},
    {.name = "vm", .handler = &H::onVm, .flags = kAnonymous | kKeepAlive},
};

}  // namespace

// Searches the rows from the top, so the alphabetical order is for the reader and the first match
// wins. The rows are constant and live as long as the program, so callers may keep the pointer. An
// empty word has no row and gives null.
const Row* commands::find(std::string_view word) {
    for (const Row& row : kCommands)
        if (equalsIgnoreCase(word, row.name)) return &row;
    return nullptr;
}

bool commands::anyRow(const std::function<bool(const Row&)>& test) {
    for (const Row& row : kCommands)
        if (test(row)) return true;
    return false;
}

// ------------------------------------------------------------------ dispatcher

void Server::checkPath(std::string_view path) {
    // Tests the text only, before a path is put together. Where a symbolic link leads is a
    // separate question, answered by insideExportDirectory for the link commands.
    if (CommandCodec::hasParentComponent(path)) throw Exception("file name contains /../");
}

void Server::requireLogin() const {
    if (!loggedIn_) throw Exception("Not logged in.");
}

void Server::requireSession() const {
    if (!session_) throw Exception("no open session");
}

std::string Server::ownerPart() const {
    // The colon keeps the two kinds of owner apart. It is the separator of the accounts file, so
    // no user ID there can hold it: a client that merely calls itself "guest" owns the sessions of
    // ":guest", not those of the account "guest".
    return loggedIn_ ? userId_.str() : ":" + userId_.str();
}

std::string Server::exportPath(const std::string& relative) const {
    // A path from the client is always taken relative to the export directory, so "/music/a.wav"
    // becomes "music/a.wav" below it. Parent components are not looked for here; the callers in
    // the handlers run checkPath first.
    return joinPath(services_.config.getActiveValue("exportDir").str(),
                    withoutLeadingSlashes(relative));
}

void Server::logCommand(const Words& words, const std::string& line) {
    // Called with the line as read, not with the decoded words. For a secret command the typed
    // word is replaced by the spelling of the table, which relies on the line starting with that
    // word: "LOGIN" is logged as "login". Other lines are masked too, as a mistyped login has no
    // row but still holds a password.
    const commands::Row* row = words.empty() ? nullptr : commands::find(words[0]);
    const unsigned flags = row ? row->flags : 0;
    if (flags & commands::kSecret)
        Log::the().log(2, String(row->name + maskedLine(line).substr(words[0].size())));
    else if (flags & commands::kQuietLog)
        Log::the().logf(4, "command: <%s>", line.c_str());
    else
        Log::the().logf(3, "command: <%s>", maskedLine(line).c_str());
}

// Design notes. Every line raises openCommands first, so that exactly one final reply
// is owed. The password of "login" and "changePassword" reaches the account check in
// clear, is logged masked and is wiped from the line buffer and the words when the
// command is over. A data-carrying upload command that fails before its data was
// taken still reads and drops the announced bytes, so the data never runs as commands.
void Server::execute() {
    openCommands_ += 1;
    // A copy is worked on, since handlers may read further lines from the connection while this
    // one is still needed for recording and for the reply to an unknown word.
    std::string line(line_);
    Words words = CommandCodec::splitWords(line);
    const bool secret = !words.empty() && carriesPassword(words[0]);
    const int level = options_.protocolLevel;
    const bool utf8 = services_.config.mkisofsWithUTF8;
    // Splitting comes before decoding, so an encoded blank stays inside its argument. The command
    // word itself is not decoded. For a secret command the encoded word is wiped before the
    // assignment, because the move may release its memory with the password still in it.
    for (size_t i = 1; i < words.size(); i++) {
        std::string decoded = CommandCodec::decodeArgument(words[i], level, utf8);
        if (secret) wipe(words[i]);
        words[i] = std::move(decoded);
    }

    // A destructor does the wiping so that it also happens when the command throws. It holds
    // references to line and words, which are declared before it and thus still exist when it
    // runs. The whole line buffer is cleared, not just the length of this line.
    struct Wiper {
        bool active;
        char* buffer;
        std::string& line;
        Words& words;
        ~Wiper() {
            if (!active) return;
            explicit_bzero(buffer, Server::kLineSize);
            wipe(line);
            for (std::string& w : words) wipe(w);
        }
    } wiper{secret, line_, line, words};

    logCommand(words, line);
    // Whatever the outcome: the idle limit counts from the end of the last command that
    // was activity; a login or a spool session makes the session one that has worked.
    struct Afterwards {
        Server& s;
        bool activity;
        ~Afterwards() {
            if (activity) s.lastActivity_ = std::chrono::steady_clock::now();
            if (s.loggedIn_ || s.session_ || s.hasAnonymousSession_) s.worked_.store(true);
        }
    } afterwards{*this, !words.empty() && countsAsActivity(words[0])};
    // The refusal stands outside the try block below, so its exception does not lead to an attempt
    // to drop the bytes; the connection ends instead.
    const Announced announced = announcedUpload(words);
    if (announced.present) refuseUndroppableUpload(words[0], announced.readable, announced.bytes);
    uploadHandled_ = false;
    try {
        executeCommand(words, line);
    } catch (...) {
        // withUpload sets uploadHandled_ as soon as it takes over the data. Without this test a
        // failed upload would be dropped twice, and the second time the client's next commands
        // would be read as data. With it, a "putFile" refused for want of a session still has its
        // bytes removed.
        if (announced.bytes > 0 && !uploadHandled_) discardUpload(announced.bytes);
        throw;
    }
}

// Before anything changes, so the refused command leaves no track, file or count behind.
void Server::refuseUndroppableUpload(const std::string& command, bool readable, int64_t bytes) {
    // The limit comes from the configured session size, so it follows a changed
    // maxMBytesPerSession at the next upload line. A count equal to it is still allowed.
    const int64_t limit = UploadStream::maxAnnouncedBytes(services_.config.maxMBytesPerSession);
    if (readable && bytes <= limit) return;
    const std::string size =
        readable ? std::to_string(bytes) + " bytes" : std::string("a byte count beyond 64 bits");
    Log::the().log(2, str("Server::execute: " + command + " announces " + size +
                          ", more than the largest medium and maxMBytesPerSession hold (" +
                          std::to_string(limit) +
                          " bytes); they cannot be dropped: the connection is closed"));
    terminate_ = true;
    // A count that does not read as a number is malformed; any other is too big.
    throw Exception(readable ? "session too big" : "error in command");
}

void Server::executeCommand(const Words& words, const std::string& line) {
    for (std::atomic<bool>& carry : carryOn_) carry.store(false);
    const std::string command = words.empty() ? std::string() : words[0];
    const Row* row = commands::find(command);
    // Gives false for a word without a row, so the tests below treat an unknown word as one
    // without rights: it is refused to an anonymous client and closes a project.
    auto has = [row](unsigned flag) { return row && (row->flags & flag) != 0; };

    // Tested before anything else, so a client that has not logged in learns nothing about which
    // words exist and cannot fill the lineStr directory when anonymous use is off.
    if (!loggedIn_ && !has(kAnonymous) && !services_.config.getActiveBoolean("anonymousUse"))
        throw Exception("Anonymous use is not permitted.");
    if (project_ && has(kRecorded)) {
        // The line is stored as it was read, still encoded, so loadProject can give it back
        // unchanged. It is flushed at once, which shows a full disk at this line; the failure is
        // logged and the client still gets its "OK ".
        std::string entry = line + "\n";
        if (fwrite(entry.data(), 1, entry.size(), project_.get()) != entry.size() ||
            fflush(project_.get()) != 0)
            Log::the().log(1, "saveProject: cannot write the project file");
        ok("");
        return;
    }
    // Any line that is neither recorded nor "list" ends the recording, an empty or unknown one
    // included. This also closes the old file before a second "saveProject" opens its own.
    if (project_ && !has(kKeepsProject)) closeProject();
    // Must stay before the test of command[0] further down, which reads the first character.
    if (command.empty()) throw Exception("empty command");
    refuseControlCharacters(row, words);

    if (row && row->handler) {
        row->handler(*this, words, line);
        // Sent only when the handler returned; an exception skips it, so an option command never
        // gets two replies.
        if (has(kOption)) ok("");
        return;
    }
    // A line addressed to a writer ("W2 cancel") has no reply of its own either.
    if (command[0] == 'W' || has(kSilent)) {
        // Takes back the reply that execute counted for this line. The counter is atomic, and the
        // loop lowers it by one only from the value it has just seen, so it cannot go below zero
        // even when another thread lowers it in between.
        int open = openCommands_.load();
        while (open > 0 && !openCommands_.compare_exchange_weak(open, open - 1)) {
        }
        return;
    }
    // Only the masked form is written to disk, as a mistyped login may carry a password.
    saveLineStr(maskedLine(line));
    throw Exception("unknown command");
}

bool Server::isCommandWord(std::string_view word) {
    const Row* row = commands::find(word);
    // A word that counts solely while a project is recorded, such as "mv" or "rm", is not a
    // command word in this sense: it has no handler and is not silent.
    return row && (row->handler || (row->flags & kSilent));
}

bool Server::countsAsActivity(std::string_view word) {
    const Row* row = commands::find(word);
    // The order of the two tests matters: isCommandWord is false for a word without a row, so row
    // is not used when it is null. Unknown words therefore do not restart the idle limit, and
    // neither do "noop" or "cancel".
    return isCommandWord(word) && !(row->flags & (kKeepAlive | kSilent));
}

// ------------------------------------------------------------------ sessions

void Server::openSession(const Words& w, bool fresh, bool continueData) {
    if (w.size() > 2) commandError();
    worked_.store(true);  // also while it waits for a free session place
    // Only a logged-in client may choose the name of its session. For anyone else, and when no
    // name is given, the connection number serves, filled up to four digits: connection 7 gets
    // "0007".
    const bool named = w.size() == 2;
    char number[16];
    snprintf(number, sizeof number, "%04d", connectionNumber_);
    String owner = str(ownerPart());
    String name = loggedIn_ && named ? str(w[1]) : String(number);

    // The old session is let go before the new one is asked for, so a connection does not hold two
    // at once. If createSession throws, the client is left without an open session.
    session_.reset();
    session_ = services_.spool.createSession(*this, owner, name, fresh);
    if (!session_) throw Exception("no open session");
    String identifier = session_->id();
    // The earlier unnamed session of this connection is removed once another one is open, but not
    // when the same one was opened again, since that would delete the session now in use.
    if (hasAnonymousSession_ && !anonymousSession_.equals(identifier)) removeAnonymousSession();
    // "Anonymous" here includes the session of a logged-in client that gave no name. Its ID is
    // remembered so that the next openSession can remove it; named sessions are kept.
    if (!loggedIn_ || !named) {
        anonymousSession_ = identifier;
        hasAnonymousSession_ = true;
    }
    if (continueData && session_->continueLastDataTrack())
        messagef("HINT", "continuing track %d", session_->tracks());
    if (!fresh) {
        messagef("HINT", "files %d", session_->files());
        messagef("HINT", "tracks %d", session_->tracks());
    }
    // Options sent before the session was opened are lost here, so a client has to set them
    // afterwards. The volume ID is filled in after the reset, which would clear it, and is cut to
    // 32 bytes.
    options_.reset();
    if (named) options_.volumeID = str(cut(name.view(), BurnOptions::kMaxKeyLength));
    ok("");
    sessionOpenedAt_ = time(nullptr);
}

void Server::removeAnonymousSession() {
    if (!hasAnonymousSession_) return;
    // The ID is copied and the flag cleared before the removal, so a removal that throws is not
    // tried a second time, and a second call does nothing.
    String identifier = anonymousSession_;
    hasAnonymousSession_ = false;
    anonymousSession_ = "";
    services_.spool.remove(identifier);
}

void Server::closeProject() {
    project_.reset();
}

// ------------------------------------------------------------------ uploads

void Server::withUpload(int64_t size, const std::function<void(UploadStream&)>& work) {
    // Set before anything can throw, so that execute leaves the bytes to this method from here on.
    uploadHandled_ = true;
    UploadStream upload(*in_, size, services_.timings.uploadWaitMs);
    // Reads and drops what work did not take. If 5000 bytes were announced and work stopped after
    // 1200, the other 3800 are removed here; otherwise the connection would read them as commands.
    // If they do not arrive, the connection has to end.
    auto finish = [&] {
        try {
            upload.discardRest();
        } catch (const Exception&) {
            terminate_ = true;  // the client stopped sending: the stream is out of step
            throw;
        }
    };
    try {
        work(upload);
    } catch (...) {
        if (upload.timedOut()) terminate_ = true;
        // An error while dropping the rest is swallowed so that the client hears the first one,
        // which tells why the upload failed. finish has already set terminate_ in that case.
        try {
            finish();
        } catch (const Exception&) {
        }
        throw;
    }
    // On success the error of finish is not swallowed: a client that sent too little gets no "OK"
    // from the handler.
    finish();
}

void Server::discardUpload(int64_t size) {
    // Used when the command failed before withUpload was reached. It does not throw the stream's
    // error, because execute is about to pass on the one that made the command fail.
    UploadStream upload(*in_, size, services_.timings.uploadWaitMs);
    try {
        upload.discardRest();
    } catch (const Exception&) {
        terminate_ = true;
    }
}

// ------------------------------------------------------------------ export directory

void Server::listDirectory(const std::string& directory) {
    checkPath(directory);
    std::string path = exportPath(directory);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw Exception("not a directory");
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
    if (!dir) throw Exception("not a directory");
    for (const std::string& name : sortedEntries(dir.get())) {
        std::string child = joinPath(path, name);
        struct stat entry;
        // Follows a link first and falls back to the link itself, so a dangling link is still
        // listed, as a file with the link's own size. An entry for which both calls fail has
        // vanished meanwhile and is left out.
        if (stat(child.c_str(), &entry) != 0 && lstat(child.c_str(), &entry) != 0) continue;
        std::string text = S_ISDIR(entry.st_mode) ? "d " : "f ";
        // A line reads "f 5242880 song.mp3 MP3 215": type, bytes, name, then for audio files the
        // kind and the seconds. The name is encoded so that it remains one word. Without a
        // readable playing time the last two words are missing.
        text += std::to_string(static_cast<long long>(entry.st_size)) + " " +
                CommandCodec::encodeName(name);
        if (const char* kind = audioKind(name)) {
            if (std::optional<PlayingTime> time = playingTime(child.c_str()))
                text += std::string(" ") + kind + " " + std::to_string(time->seconds);
        }
        message("HINT", str(text));
    }
    ok("list done");
}

void Server::statEntry(const std::string& relative) {
    std::string path = exportPath(relative);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw Exception("does not exist");
    std::string text = S_ISDIR(st.st_mode) ? "d " : "f ";
    text += std::to_string(static_cast<long long>(st.st_size));
    if (S_ISDIR(st.st_mode)) {
        TreeSize size;
        walkTree(path, 1, size);
        // The two numbers are written without a blank between them. Adding 1000000000 makes the
        // size ten digits wide, so a reader can split from the right: 3 files with 2048 KB give
        // "31000002048", that is 3 and 1000002048. This holds as long as the size stays below nine
        // thousand million KB.
        text += " treeSizeKB " + std::to_string(size.files) +
                std::to_string(1000000000LL + size.kilobytes);
    } else if (const char* kind = audioKind(path)) {
        if (std::optional<PlayingTime> time = playingTime(path.c_str()))
            text += std::string(" ") + kind + " " + std::to_string(time->seconds);
    }
    message("HINT", str(text));
    ok("");
}

void Server::linkFileCommand(const Words& w) {
    if (w.size() != 3 && w.size() != 4) commandError();
    requireSession();
    checkPath(w[1]);
    checkPath(w[2]);
    const std::string source = withoutLeadingSlashes(w[1]);
    // This one name is taken from the program directory instead of the export directory, and for
    // it the checks against leaving the export directory do not apply. The comparison is made
    // after leading slashes are removed, so "/MD5Verify.jar" means the same.
    const bool verifier = source == "MD5Verify.jar";
    std::string path = verifier ? joinPath(services_.config.getActiveValue("binDir").str(), source)
                                : exportPath(source);
    struct stat st;
    // A link out of the export directory is as absent as a missing file.
    if (stat(path.c_str(), &st) != 0 || (!verifier && !insideExportDirectory(path)))
        throw Exception(str(std::string("The file ") + w[1] + " does not exist on the server"));
    if (!verifier && S_ISDIR(st.st_mode)) refuseLinksOutOf(path, w[1]);
    // The listing comes first, so that a refused command leaves no link behind.
    if (w.size() == 4 && w[3] == "md5") md5Listing(path, w[2]);
    session_->linkFile(str(path), str(w[2]));
    ok("file linked");
}

bool Server::insideExportDirectory(const std::string& path) const {
    // confinedRealPath resolves links, so the test judges where the path really leads and not how
    // it is written; an empty result counts as outside.
    return !confinedRealPath(path, services_.config.getActiveValue("exportDir").str()).empty();
}

// mkisofs follows the links of a linked directory too: none of them may lead out.
void Server::refuseLinksOutOf(const std::string& directory, const std::string& name) const {
    std::vector<std::string> roots;
    std::string exportDir = realPathOf(services_.config.getActiveValue("exportDir").str());
    if (!exportDir.empty()) roots.push_back(exportDir);
    // The text found is the link's path below the directory, and it is empty when the directory
    // itself leads out. For "data" with the link "sub/x" the message names "data/sub/x".
    if (std::optional<std::string> out = linkLeadingOutside(directory, roots))
        throw Exception(str(std::string("The file ") + (out->empty() ? name : name + "/" + *out) +
                            " leads out of the export directory"));
}

// Checksums of every file of a linked tree, in the line format of md5sum. The lines go
// out without a writer index: the connection's thread holds no writer here.
void Server::md5Listing(const std::string& top, const std::string& topName) {
    // Runs on across the files of the tree, so the client sees one growing total and not a new
    // count for each file.
    long long kilobytesRead = 0;
    std::function<void(const std::string&, const std::string&, bool)> visit;
    // Calls itself for each entry of a directory, building the path on disk and the name on the
    // disc side by side. followLink is true for the top alone, which may itself be a link to a
    // directory.
    visit = [&](const std::string& path, const std::string& name, bool followLink) {
        struct stat st;
        if ((followLink ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0)
            throw Exception(str(std::string("Cannot read ") + path + " on the server"));
        if (S_ISLNK(st.st_mode)) {
            // A link to a file is hashed by the content of its target. A link to a directory and a
            // dangling link are passed over, which also keeps a link that points upwards from
            // making the walk endless.
            if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
        }
        if (S_ISDIR(st.st_mode)) {
            std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
            if (!dir)
                throw Exception(
                    str(std::string("Cannot read the directory ") + path + " on the server"));
            for (const std::string& entry : sortedEntries(dir.get()))
                visit(joinPath(path, entry), name + "/" + entry, false);
            return;
        }
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw Exception(str(std::string("Cannot read ") + path + " on the server"));
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) {
            close(fd);
            throw Exception("MD5 not available");
        }
        std::vector<char> buffer(1 << 20);
        for (;;) {
            ssize_t n = read(fd, buffer.data(), buffer.size());
            // An interrupted read has delivered nothing and is repeated. Any other error ends the
            // listing, and the descriptor, a plain int, has to be closed by hand before the
            // exception.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                close(fd);
                throw Exception(str(std::string("Cannot read ") + path + " on the server"));
            }
            if (n == 0) break;
            EVP_DigestUpdate(md.get(), buffer.data(), static_cast<size_t>(n));
            // Whole kilobytes per read, so a file of less than 1024 bytes adds nothing. The number
            // shows progress and is not an exact sum.
            kilobytesRead += n / 1024;
            sendNumbered(711, str(std::to_string(kilobytesRead) + " KB"), 10, -1);
        }
        close(fd);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(md.get(), digest, &length);
        static const char hex[] = "0123456789abcdef";
        std::string text;
        // Two hexadecimal digits for each byte, the upper half first: 0x3f becomes "3f". The 16
        // bytes of an MD5 digest give 32 characters.
        for (unsigned int i = 0; i < length; i++) {
            text += hex[digest[i] >> 4];
            text += hex[digest[i] & 0xF];
        }
        Log::the().log(5, str(text + "  " + path));
        sendNumbered(710, str(text + "  " + CommandCodec::encodeName(name)), 10, -1);
    };
    visit(top, topName, true);
}

// ------------------------------------------------------------------ projects

void Server::listProjects() {
    // The user ID becomes a directory name below, so it must not hold a parent component either.
    checkPath(userId_.view());
    std::string path =
        joinPath(services_.config.getActiveValue("projectsDir").str(), userId_.view());
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
    if (!dir) throw Exception(str(std::string("Cannot open the directory ") + path));
    for (const std::string& name : sortedEntries(dir.get())) {
        struct stat st;
        // A project whose file cannot be examined is still listed, with time 0. The line holds
        // name, files, tracks, kilobytes and time, in that order.
        long long mtime = stat(joinPath(path, name).c_str(), &st) == 0 ? st.st_mtime : 0;
        SessionInfo info = services_.spool.getSessionInfo(userId_, str(name));
        messagef("HINT", "%s %d %d %lld %lld", CommandCodec::encodeName(name).c_str(), info.files,
                 info.tracks, static_cast<long long>(info.sizeInKBytes), mtime);
    }
    ok("");
}

void Server::loadProject(const std::string& name) {
    checkPath(userId_.str() + "/" + name);
    std::string path =
        joinPath(services_.config.getActiveValue("projectsDir").str(), userId_.str() + "/" + name);
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "re"), fclose);
    if (!file) throw Exception(str(std::string("Cannot open ") + path));
    // getline allocates the buffer and may move it while it grows. The guard below therefore keeps
    // the address of this pointer and frees whatever it holds at the end.
    char* text = nullptr;
    size_t capacity = 0;
    ssize_t n;
    // getline's buffer, also when a failed send ends the loop.
    std::unique_ptr<char*, void (*)(char**)> buffer(&text, [](char** p) { ::free(*p); });
    while ((n = getline(&text, &capacity, file.get())) > 0) {
        std::string entry(text, static_cast<size_t>(n));
        // Removes just the line end that executeCommand added; a last line without one is sent as
        // it is. The arguments are still encoded, as the client sent them.
        if (!entry.empty() && entry.back() == '\n') entry.pop_back();
        message("HINT", str(entry));
    }
    ok("");
}

void Server::saveProject(const std::string& name) {
    std::string path =
        joinPath(services_.config.getActiveValue("projectsDir").str(), userId_.str() + "/" + name);
    // Cut before the check, so that the path examined is exactly the one that is opened. User ID
    // and project name are both part of it.
    path = cut(path, kMaxProjectPath);
    checkPath(path);
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) mkdirs(path.substr(0, slash).c_str());
    // An existing project of that name is emptied at once. The file stays open after the reply,
    // and the following kRecorded lines are added to it until another command closes it. Mode "e"
    // keeps child processes from inheriting it.
    project_.reset(fopen(path.c_str(), "we"));
    if (!project_) throw Exception(str(std::string("Cannot open ") + path));
    Log::the().logf(3, "project %s started", path.c_str());
    ok("");
}

// ------------------------------------------------------------------ unknown lines

// Design notes. Unknown lines are kept for the administrator, but an anonymous client
// must not fill the disk with them: each connection saves at most kSavedLinesPerMinute
// lines a minute (the rest are answered all the same), and the directory keeps at most
// the active maxLineStrFiles files (0: none), the oldest going first. Saving and pruning
// run under one lock, so parallel connections never prune each other's new files.
// Only the bytes of the line itself are kept: the rest of the line buffer may still
// hold earlier commands, passwords among them.
void Server::saveLineStr(std::string_view line) {
    const time_t now = time(nullptr);
    // The minute starts with the first unknown line after a pause and not with the clock. Both
    // fields belong to the connection, so one noisy client does not use up the share of another.
    if (now - savedLinesSince_ >= 60) {
        savedLinesSince_ = now;
        savedLinesThisMinute_ = 0;
    }
    if (savedLinesThisMinute_ >= kSavedLinesPerMinute) {
        // The counter goes on rising past the limit so that the message appears once a minute: the
        // sixth line finds it at 5 and logs, the seventh finds 6 and is silent.
        if (savedLinesThisMinute_++ == kSavedLinesPerMinute)
            Log::the().log(3, "saveLineStr(): too many unknown lines, not saved");
        return;
    }
    savedLinesThisMinute_++;
    const int limit = services_.config.getActiveInt("maxLineStrFiles");
    if (limit <= 0) return;

    MutexLock guard(lineStrLock);
    std::string dir = joinPath(services_.config.getActiveValue("logDir").str(), "lineStr");
    mkdirs(dir.c_str());
    char name[64];
    // Gives names such as "/pid1234.007". Beyond 999 the number gets a fourth digit, which the
    // order in pruneSavedLines allows for.
    snprintf(name, sizeof name, "/pid%04d.%03d", static_cast<int>(getpid()), savedLines++);
    std::string path = dir + name;
    // A link already lying under this name is not followed, so the line cannot overwrite a file
    // elsewhere. Mode 0600 keeps other users from reading what clients sent.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        Log::the().log(3, "saveLineStr(): cannot save lineStr");
        return;
    }
    ssize_t n = write(fd, line.data(), line.size());
    if (n < 0 || static_cast<size_t>(n) != line.size())
        Log::the().log(3, "saveLineStr(): n != sizeof lineStr");
    close(fd);
    // Pruning comes after the write, so the new file is counted and at most limit files remain.
    pruneSavedLines(dir, static_cast<size_t>(limit));
}
