/*
 * Keeps one small file for each running follower in a private directory of the user, and passes
 * the outcome of a cancel back through a second file beside it. The constructor opens and checks
 * the directory, then creates the record relative to that descriptor; answer() and the destructor
 * use the same descriptor, so they work in the directory that was checked. takeAnswer() is the
 * other half of answer(), run by the cancelling process: it reads the finished file and deletes
 * it. Failed file calls do not throw; they end in problem_, in a null answer or in silence.
 */
#include "client/FollowerRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

// Relative values of the variables are passed over. The user id in the last name keeps users who
// share /tmp apart: user 1000 gets /tmp/quillburn-1000.
std::string followerDirectory() {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/') return std::string(runtime) + "/quillburn";
    const char* tmp = getenv("TMPDIR");
    const std::string base = tmp && *tmp == '/' ? tmp : "/tmp";
    return base + "/quillburn-" + std::to_string(getuid());
}

FileDescriptor openOwnDirectory(const std::string& dir, std::string& why) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot make " + dir + ": " + strerror(errno);
        return FileDescriptor();
    }
    FileDescriptor fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isOpen()) {
        why = dir + " is not a directory (" + strerror(errno) + ")";
        return FileDescriptor();
    }
    // The checks look at the open descriptor and not at the path, so the directory cannot be
    // exchanged between check and use.
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || st.st_uid != geteuid()) {
        why = dir + " belongs to another user";
        return FileDescriptor();
    }
    // One permission bit for group or others is enough to refuse: 0750 & 077 is 050.
    if ((st.st_mode & 077) != 0) {
        why = dir + " is open to other users";
        return FileDescriptor();
    }
    return fd;
}

FollowerRecord::FollowerRecord(const std::string& dir, pid_t pid, const std::string& verb,
                               const std::string& server)
    : name_(std::to_string(pid)) {
    dir_ = openOwnDirectory(dir, problem_);
    if (!dir_.isOpen()) return;
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    FileDescriptor fd(openat(dir_.get(), name_.c_str(), flags, 0600));
    if (!fd.isOpen() && errno == EEXIST) {
        // Left by an earlier process of the same number; only this user can write here.
        unlinkat(dir_.get(), name_.c_str(), 0);
        fd = FileDescriptor(openat(dir_.get(), name_.c_str(), flags, 0600));
    }
    if (!fd.isOpen()) {
        problem_ = "cannot write " + dir + "/" + name_ + ": " + strerror(errno);
        return;
    }
    // Set before the write, so that a record cut short is still removed by the destructor.
    written_ = true;
    // Bytes that are not valid UTF-8 are replaced; with the default handler dump() would throw out
    // of the constructor.
    const std::string line = nlohmann::json{{"pid", pid},
                                            {"verb", verb},
                                            {"server", server},
                                            {"started", static_cast<long long>(time(nullptr))}}
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                             "\n";
    if (write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        problem_ = "cannot write " + dir + "/" + name_;
}

void FollowerRecord::answer(const std::string& text, bool ok) {
    if (!written_) return;
    // Written beside the record and renamed, so that a reader never sees half of it.
    const std::string temporary = name_ + ".answer.new", final = name_ + ".answer";
    // O_EXCL fails on an existing file, so a temporary left by an answer that was broken off has
    // to go first.
    unlinkat(dir_.get(), temporary.c_str(), 0);
    FileDescriptor fd(openat(dir_.get(), temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.isOpen()) return;
    const std::string line = nlohmann::json{{"text", text}, {"ok", ok}}.dump(
                                 -1, ' ', false, nlohmann::json::error_handler_t::replace) +
                             "\n";
    if (write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size()))
        renameat(dir_.get(), temporary.c_str(), dir_.get(), final.c_str());
    else
        unlinkat(dir_.get(), temporary.c_str(), 0);
}

nlohmann::json takeAnswer(int dir, pid_t pid) {
    const std::string name = std::to_string(pid) + ".answer";
    FileDescriptor fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isOpen()) return nullptr;
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd.get(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    unlinkat(dir, name.c_str(), 0);
    // Parsed without exceptions: broken JSON gives a discarded value, which is no object, so the
    // caller gets null as if the file were missing.
    nlohmann::json answer = nlohmann::json::parse(text, nullptr, false);
    return answer.is_object() ? answer : nlohmann::json(nullptr);
}

FollowerRecord::~FollowerRecord() {
    if (written_) unlinkat(dir_.get(), name_.c_str(), 0);
}
