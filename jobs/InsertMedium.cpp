/*
 * Builds the lines that ask the user for a medium from a template file. The file is chosen by
 * language first, then read line by line, with markers filled in before markup lines are filtered
 * by client. Nothing is kept between calls.
 */
#include "jobs/InsertMedium.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr size_t kMaxLine = 1024;
constexpr const char* kMarkupClients = "quillStudio 2.7.";

// The search resumes behind the inserted value, so a value that contains its own marker cannot
// loop forever.
void replaceAll(std::string& text, const std::string& marker, const std::string& value) {
    for (size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + value.size()))
        text.replace(at, marker.size(), value);
}

bool isFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// The length test comes first because a name shorter than the suffix would make the subtraction
// wrap around.
std::string insertMediumFileFor(const std::string& configured, const std::string& language) {
    const std::string suffix = ".html";
    if (configured.size() < suffix.size() ||
        configured.compare(configured.size() - suffix.size(), suffix.size(), suffix) != 0 ||
        language.empty())
        return configured;
    std::string variant =
        configured.substr(0, configured.size() - suffix.size()) + "_" + language + suffix;
    return isFile(variant) ? variant : configured;
}

std::vector<String> insertMediumLines(const std::string& configured,
                                      const InsertMediumValues& values) {
    std::vector<String> lines;
    const std::string path = insertMediumFileFor(configured, values.language.str());
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "r"), fclose);
    if (!file) {
        lines.push_back(emptyString + "Please insert a " + values.medium + "!");
        return lines;
    }
    const bool markup = values.clientId.startsWith(kMarkupClients);
    const bool dvd = values.medium.startsWith("DVD");
    // The extra byte holds the terminator of fgets. A line of 1500 bytes with its line end
    // therefore arrives as two entries, read as 1024 and 476 bytes.
    char buffer[kMaxLine + 1];
    while (fgets(buffer, sizeof buffer, file.get())) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        replaceAll(line, "@MINUTES@", std::to_string(values.waitMinutes));
        replaceAll(line, "@NO@", std::to_string(values.writerNumber));
        replaceAll(line, "@NAME@", values.writerName.str());
        if (dvd) replaceAll(line, "CD-R(W)", values.medium.str());
        // Other clients lose the whole line, not just its tags.
        if (line.starts_with("<") && !markup) continue;
        lines.emplace_back(line);
    }
    return lines;
}
