// The web data of share/http as the tests see it: a page with its include files in place,
// the message files parsed, and a text translated with them, the way the page server puts
// a page together (without the tables, widgets and variables that only the server fills).
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace webdata {

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void replaceAll(std::string& text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// Pages the server treats as configuration pages: those below config/, and the support
// page it falls back to when a support form fails.
inline bool isConfigPage(const std::string& page) {
    return page.rfind("config/", 0) == 0 || page == "support.html";
}

// The page (a path below the document root) with its include files in place.
inline std::string assembled(const std::string& root, const std::string& page) {
    std::string text = readText(root + "/" + page);
    if (isConfigPage(page)) {
        replaceAll(text, "<!-- menu -->", readText(root + "/config/menu"));
        replaceAll(text, "<!-- writeBox -->", readText(root + "/config/writeBox"));
    }
    replaceAll(text, "<head>", readText(root + "/head"));
    replaceAll(text, "<body>", readText(root + "/header"));
    replaceAll(text, "</body>", readText(root + "/footer"));
    return text;
}

// A message file: "key = value" lines; a backslash before the line end continues the
// value on the next line. Lines that are no entry, empty keys or values and keys given
// twice are reported in problems.
struct Messages {
    std::map<std::string, std::string> entries;
    std::vector<std::string> problems;
};

inline Messages parseMessages(const std::string& path) {
    Messages m;
    std::istringstream in(readText(path));
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            m.problems.push_back("line " + std::to_string(number) + " is no entry: " + line);
            continue;
        }
        std::string key = line.substr(0, eq);
        key.erase(key.find_last_not_of(' ') + 1);
        size_t start = line.find_first_not_of(' ', eq + 1);
        std::string value = start == std::string::npos ? "" : line.substr(start);
        while (!value.empty() && value.back() == '\\' && std::getline(in, line)) {
            number++;
            value.pop_back();
            if (line.empty()) break;
            value += line;
        }
        if (key.empty() || value.empty())
            m.problems.push_back("line " + std::to_string(number) + " has an empty key or value");
        if (!m.entries.emplace(key, value).second)
            m.problems.push_back("key given twice (the first wins): " + key);
    }
    return m;
}

// Every "<i18n>key</i18n>" replaced by the key's value (the key itself when it has none).
inline std::string translated(std::string text, const Messages& messages) {
    for (size_t at = text.find("<i18n>"); at != std::string::npos; at = text.find("<i18n>", at)) {
        size_t end = text.find("</i18n>", at);
        if (end == std::string::npos) break;
        std::string key = text.substr(at + 6, end - at - 6);
        auto found = messages.entries.find(key);
        std::string value = found == messages.entries.end() ? key : found->second;
        text.replace(at, end + 7 - at, value);
        at += value.size();
    }
    return text;
}

}  // namespace webdata
