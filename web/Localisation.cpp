#include "web/Localisation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace localisation {

namespace {

constexpr int kMaxMarkers = 1000;
constexpr std::string_view kOpen = "<i18n>";
constexpr std::string_view kClose = "</i18n>";

bool isEnglishWithoutCountry(const AcceptLanguage::Entry& e) {
    return e.letters[0] == 'e' && e.letters[1] == 'n' && e.letters[2] == ' ';
}

bool hasCountry(const AcceptLanguage::Entry& e) {
    return e.letters[2] > '@';
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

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

std::string readLocalized(AcceptLanguage& languages, const std::string& path) {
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
    return readWholeFile(chosen, &languages.variantTime);
}

void translate(const AcceptLanguage& languages, std::string& text, const std::string& httpDir) {
    if (text.find(kOpen) == std::string::npos) return;
    std::vector<std::string> dictionaries;
    const std::string base = httpDir + "/messages";
    for (int i = 0; i < languages.count(); i++) {
        const AcceptLanguage::Entry& e = languages.entry(i);
        std::string file = base + suffixOf(e);
        if (isFile(file)) dictionaries.push_back(readWholeFile(file));
        if (isEnglishWithoutCountry(e)) break;
    }
    if (isFile(base)) dictionaries.push_back(readWholeFile(base));

    for (int pass = 0; pass < kMaxMarkers; pass++) {
        size_t open = text.find(kOpen);
        if (open == std::string::npos) return;
        text.erase(open, kOpen.size());
        size_t close = text.find(kClose, open);
        if (close == std::string::npos) return;
        text.erase(close, kClose.size());
        std::string_view key(text.data() + open, close - open);
        for (const std::string& dictionary : dictionaries) {
            std::optional<std::string> value = lookupMessage(dictionary, key);
            if (!value) continue;
            text.replace(open, close - open, *value);
            break;
        }
    }
}

String chooseClientLanguage(AcceptLanguage& languages, const std::string& httpDir) {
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
    text.append(name.substr(0, dot)).append("_en").append(name.substr(dot));
    text.append("\"><i18n>original</i18n></a></td></tr>\n</table>\n");
}

}  // namespace localisation
