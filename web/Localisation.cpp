#include "web/Localisation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/Mutex.h"

namespace localisation {

namespace {

// Bounds the work per text: a replaced value is searched for markers again, so one that contains
// its own marker would otherwise be expanded forever.
constexpr int kMaxMarkers = 1000;
constexpr std::string_view kOpen = "<i18n>";
constexpr std::string_view kClose = "</i18n>";

bool isEnglishWithoutCountry(const AcceptLanguage::Entry& e) {
    return e.letters[0] == 'e' && e.letters[1] == 'n' && e.letters[2] == ' ';
}

bool hasCountry(const AcceptLanguage::Entry& e) {
    // "@" comes right before "A" in ASCII, so a letter at index 2 means that a country follows,
    // and a blank means none.
    return e.letters[2] > '@';
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

// "deAT" gives "_de_AT", and "de" followed by blanks gives "_de". Page variants, message files and
// client bundles all use these endings.
std::string suffixOf(const AcceptLanguage::Entry& entry) {
    std::string suffix = "_";
    suffix.append(entry.letters, 2);
    if (hasCountry(entry)) {
        suffix.push_back('_');
        suffix.append(entry.letters + 2, 2);
    }
    return suffix;
}

bool isFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An empty result can mean a file that cannot be opened, something other than a regular file, or
// an empty file; *mtime stays 0 in the first two cases.
std::string readWholeFile(const std::string& path, int* mtime) {
    if (mtime) *mtime = 0;
    std::string text;
    // Non-blocking: a FIFO below the document root must not hold the thread.
    int fd;
    do fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return text;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return text;
    }
    if (mtime) *mtime = static_cast<int>(st.st_mtime);
    text.reserve(static_cast<size_t>(st.st_size));
    char block[4094];
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(block, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

std::optional<std::string> lookupMessage(std::string_view file, std::string_view key) {
    if (key.empty()) return std::nullopt;
    size_t lineStart = 0;
    while (lineStart < file.size()) {
        size_t lineEnd = file.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = file.size();
        std::string_view line = file.substr(lineStart, lineEnd - lineStart);
        // The key must start the line, with only blanks between it and the "=": "Save" passes over
        // "Saved=x", because a "d" comes next. The first matching line wins, and an empty value is
        // still a match.
        if (line.substr(0, key.size()) == key) {
            size_t i = key.size();
            while (i < line.size() && isBlank(line[i])) i++;
            if (i < line.size() && line[i] == '=') {
                i++;
                while (i < line.size() && isBlank(line[i])) i++;
                // The value with its continuation lines.
                std::string value;
                size_t at = lineStart + i;
                for (;;) {
                    size_t end = file.find('\n', at);
                    if (end == std::string_view::npos) end = file.size();
                    std::string_view piece = file.substr(at, end - at);
                    bool carriageReturn = !piece.empty() && piece.back() == '\r';
                    if (carriageReturn) piece.remove_suffix(1);
                    // A backslash at the line end joins the next line: "Spei\" and "chern" give
                    // "Speichern", and blanks that start the second line are kept. On a last line
                    // without a line end there is nothing to join, and the backslash stays in the
                    // value.
                    bool continued = !piece.empty() && piece.back() == '\\' && end < file.size();
                    if (!continued) {
                        value.append(piece);
                        return value;
                    }
                    piece.remove_suffix(1);
                    value.append(piece);
                    at = end + 1;
                    // An empty line after the backslash ends the value.
                    if (at >= file.size() || file[at] == '\n' || file[at] == '\r') return value;
                }
            }
        }
        lineStart = lineEnd + 1;
    }
    return std::nullopt;
}

std::string localizedPath(const AcceptLanguage& languages, const std::string& path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot != std::string::npos && slash != std::string::npos && dot < slash)
        dot = std::string::npos;
    std::string stem = dot == std::string::npos ? path : path.substr(0, dot);
    std::string extension = dot == std::string::npos ? "" : path.substr(dot);

    std::string chosen = path;
    if (dot != std::string::npos && dot >= 3 && path[dot - 3] == '_') {
        // Already a variant: a link to the English one reaches the base file.
        size_t en = path.find("_en.");
        if (!isFile(path) && en != std::string::npos)
            chosen = path.substr(0, en) + path.substr(en + 3);
    } else {
        for (int i = 0; i < languages.count(); i++) {
            const AcceptLanguage::Entry& e = languages.entry(i);
            std::string candidate = stem + suffixOf(e) + extension;
            if (isFile(candidate)) {
                chosen = candidate;
                break;
            }
            // The base files are the English pages.
            if (isEnglishWithoutCountry(e) && isFile(path)) break;
        }
    }
    return chosen;
}

std::string readLocalized(AcceptLanguage& languages, const std::string& path) {
    return readWholeFile(localizedPath(languages, path), &languages.variantTime);
}

namespace {

// A message file with the start of every line that has a "=", by the text before its first
// "=" less trailing blanks: the lines a key without "=" can match, in file order.
class MessageIndex {
  public:
    explicit MessageIndex(std::string text) : text_(std::move(text)) {
        const std::string_view file(text_);
        for (size_t start = 0; start < file.size();) {
            size_t end = file.find('\n', start);
            if (end == std::string_view::npos) end = file.size();
            const std::string_view line = file.substr(start, end - start);
            const size_t equals = line.find('=');
            if (equals != std::string_view::npos) {
                std::string_view key = line.substr(0, equals);
                while (!key.empty() && isBlank(key.back())) key.remove_suffix(1);
                lines_[key].push_back(start);
            }
            start = end + 1;
        }
    }

    // What lookupMessage finds in the whole file.
    std::optional<std::string> lookup(std::string_view key) const {
        if (key.empty()) return std::nullopt;
        const std::string_view file(text_);
        // The index files a line under the text before its first "=", so "a=b=c" is under "a" and
        // the key "a=b" needs the full scan.
        if (key.find_first_of("=\n") != std::string_view::npos) return lookupMessage(file, key);
        std::string_view trimmed = key;
        while (!trimmed.empty() && isBlank(trimmed.back())) trimmed.remove_suffix(1);
        auto found = lines_.find(trimmed);
        if (found == lines_.end()) return std::nullopt;
        for (size_t start : found->second) {
            // Trimming only finds the candidates; the key counts with its trailing blanks, so
            // "Save " matches "Save =x" but not "Save=x". The scan then starts at the line found
            // and matches it at once.
            if (file.substr(start, key.size()) == key)
                return lookupMessage(file.substr(start), key);
        }
        return std::nullopt;
    }

  private:
    // The keys of lines_ are views into text_, and a short string keeps its bytes inside the
    // object, so an index must not be copied or moved once built. make_shared builds it in place.
    std::string text_;
    std::unordered_map<std::string_view, std::vector<size_t>> lines_;
};

// The message files as last read, by path. An entry counts while the file's identity, size,
// modification and change times are the same; a file changed less than two seconds before
// it was read is read again every time, so that an edit within the file system's time
// granularity is never missed.
class MessageFiles {
  public:
    // The indexed file; null when path is not a regular file.
    std::shared_ptr<const MessageIndex> get(const std::string& path) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
        const Stamp stamp{st.st_dev,         st.st_ino,          st.st_size,
                          st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                          st.st_ctim.tv_nsec};
        {
            MutexLock guard(lock_);
            auto cached = files_.find(path);
            if (cached != files_.end() && cached->second.stamp == stamp)
                return cached->second.index;
        }
        auto index = std::make_shared<const MessageIndex>(readWholeFile(path));
        const time_t now = time(nullptr);
        if (now - st.st_mtim.tv_sec >= 2 && now - st.st_ctim.tv_sec >= 2) {
            MutexLock guard(lock_);
            if (files_.size() >= kMaxFiles) files_.clear();
            files_[path] = Entry{stamp, index};
        }
        return index;
    }

  private:
    static constexpr size_t kMaxFiles = 64;
    struct Stamp {
        dev_t device;
        ino_t inode;
        off_t size;
        time_t modified;
        long modifiedNs;
        time_t changed;
        long changedNs;
        bool operator==(const Stamp&) const = default;
    };
    struct Entry {
        Stamp stamp;
        std::shared_ptr<const MessageIndex> index;
    };
    Mutex lock_;
    std::map<std::string, Entry> files_ VZ_GUARDED_BY(lock_);
};

MessageFiles& messageFiles() {
    static MessageFiles files;
    return files;
}

}  // namespace

void translate(const AcceptLanguage& languages, std::string& text, const std::string& httpDir) {
    if (text.find(kOpen) == std::string::npos) return;
    // Holding the indexes here gives the whole text one state of each file, whatever happens to
    // the cache meanwhile. They are asked in this order: for de_AT, de, en that is messages_de_AT,
    // messages_de, messages_en, then messages. Entries after plain English are left out.
    std::vector<std::shared_ptr<const MessageIndex>> dictionaries;
    const std::string base = httpDir + "/messages";
    for (int i = 0; i < languages.count(); i++) {
        const AcceptLanguage::Entry& e = languages.entry(i);
        if (auto file = messageFiles().get(base + suffixOf(e))) dictionaries.push_back(file);
        if (isEnglishWithoutCountry(e)) break;
    }
    if (auto file = messageFiles().get(base)) dictionaries.push_back(file);

    for (int pass = 0; pass < kMaxMarkers; pass++) {
        size_t open = text.find(kOpen);
        if (open == std::string::npos) return;
        // The tags go even when no translation is found, so an unknown key stays as plain text. In
        // "<i18n>Save</i18n>" open is 0, the first erase leaves "Save</i18n>", close is 4, and the
        // key is "Save".
        text.erase(open, kOpen.size());
        size_t close = text.find(kClose, open);
        if (close == std::string::npos) return;
        text.erase(close, kClose.size());
        std::string_view key(text.data() + open, close - open);
        for (const auto& dictionary : dictionaries) {
            std::optional<std::string> value = dictionary->lookup(key);
            if (!value) continue;
            // key points into text and is no longer valid after this change, so the loop has to
            // end here.
            text.replace(open, close - open, *value);
            break;
        }
    }
}

String chooseClientLanguage(AcceptLanguage& languages, const std::string& httpDir) {
    // The first choice is kept. When no bundle exists, the empty text is returned and the next
    // call searches again.
    if (!languages.chosenLanguage.isEmpty()) return languages.chosenLanguage;
    for (int i = 0; i < languages.count(); i++) {
        const AcceptLanguage::Entry& e = languages.entry(i);
        std::string bundle = httpDir + "/quillStudio/i18n/Messages" + suffixOf(e) + ".properties";
        if (!isFile(bundle)) continue;
        languages.chosenLanguage = String(std::string_view(e.letters, 2));
        if (hasCountry(e)) languages.chosenCountry = String(std::string_view(e.letters + 2, 2));
        break;
    }
    return languages.chosenLanguage;
}

void appendTranslationOutdatedNotice(std::string& text, std::string_view path) {
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return;
    text.append("\n<table bgcolor=\"#FFC0C0\" cellspacing=5 width=\"100%\">\n<tr><td><b>");
    text.append("<i18n>Translation outdated</i18n>. <i18n>Compare with the</i18n> <a href=\"");
    // "page.html" links to "page_en.html", which readLocalized() leads back to the base file when
    // there is no such variant. The ending is simply inserted, so path has to name the base page
    // and not a variant.
    text.append(name.substr(0, dot)).append("_en").append(name.substr(dot));
    text.append("\"><i18n>original</i18n></a></td></tr>\n</table>\n");
}

}  // namespace localisation
