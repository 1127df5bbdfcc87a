#include "web/Templates.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/Exception.h"
#include "config/Config.h"
#include "log/Log.h"

namespace templates {

namespace {

std::string twoDigits(int v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
}

// The span is the distance between the two "@" signs, so 23 leaves room for a name of 22
// characters.
constexpr size_t kMaxVariableSpan = 23;
// Measured from the start of "<!-- " to the start of "-->", so the five opening characters count
// and 40 remain for the name and its trailing spaces.
constexpr size_t kMaxCommentSpan = 45;
constexpr int kMaxListed = 400;

}  // namespace

void replaceAll(std::string& text, std::string_view marker, std::string_view replacement) {
    // An empty marker matches at every position, so the loop below would never end.
    if (marker.empty()) return;
    size_t at = 0;
    while ((at = text.find(marker, at)) != std::string::npos) {
        text.replace(at, marker.size(), replacement);
        // Skipping the inserted text lets the replacement contain the marker: "a" replaced by "aa"
        // would otherwise be found again without end.
        at += replacement.size();
    }
}

// Brackets are translated one by one without counting, so the help text has to supply them in
// pairs. Other characters are copied unescaped, which lets the help carry its own markup.
std::string firstErrorHelpTable(std::string_view help) {
    std::string out;
    for (char c : help) {
        if (c == '[')
            out += "\n<table class=\"commands\" width=\"100%\"><tr><td><pre>\n";
        else if (c == ']')
            out += "\n</pre></td></tr></table>\n";
        else
            out.push_back(c);
    }
    return out;
}

std::string configErrorBox(std::string_view firstError, int level, std::string_view help,
                           std::string_view uri) {
    const bool error = level > 99;
    // Only a help text that is itself an address becomes the link target; prose, or an empty help,
    // leads to the general help page.
    std::string address = help.substr(0, 1) == "/" || help.substr(0, 7) == "http://"
                              ? std::string(help)
                              : std::string("/config/error/help.html");
    // A request path has no anchor, so the comparison needs the address without one: help
    // "/config/a.html#port" on page "/config/a.html" gives no link, because the reader is already
    // there. Without a "#", find returns npos and substr keeps the whole address.
    std::string_view withoutAnchor = std::string_view(address).substr(0, address.find('#'));
    std::string solve;
    if (uri.substr(0, 13) != "/config/error" && uri != withoutAnchor)
        solve = "&nbsp;&nbsp;<a href=\"" + htmlEscape(address) + "\"><i18n>Solve</i18n>...</a>";
    return std::string("<table bgcolor=\"") + (error ? "#FF8080" : "#FFFF80") +
           "\" cellspacing=5 width=\"100%\">\n" + "<tr><td><b>Server Configuration " +
           (error ? "Error" : "Warning") + "</b></td></tr>\n" + "<tr><td>" +
           htmlEscape(firstError) + solve + "</td></tr>\n" + "</table>\n<br>\n";
}

void replaceItemVariables(std::string& text, const Config& config) {
    size_t at = 0;
    for (;;) {
        size_t first = text.find('@', at);
        if (first == std::string::npos) return;
        size_t second = text.find('@', first + 1);
        if (second == std::string::npos) return;
        if (second - first > kMaxVariableSpan) {
            // Both signs of a rejected pair are passed, so the second one is not tried as the
            // start of another name.
            at = second + 1;
            continue;
        }
        std::string name = text.substr(first + 1, second - first - 1);
        bool found = false;
        String value = config.editorText(name.c_str(), &found);
        if (!found) {
            Log::the().debugLog("HTTPServer::serve",
                                emptyString + "replace error: " + name + " does not exist");
            at = second + 1;
            continue;
        }
        std::string shown = htmlEscape(value.view());
        text.replace(first, second - first + 1, shown);
        // The position is computed from the escaped length, as that is what now stands in the
        // text; an "@" inside the value is therefore not taken for a marker.
        at = first + shown.size();
    }
}

void replaceWidgets(std::string& text, const Config& config) {
    size_t at = 0;
    for (;;) {
        size_t open = text.find("<!-- ", at);
        if (open == std::string::npos) return;
        size_t close = text.find("-->", open + 5);
        if (close == std::string::npos) return;
        if (close - open > kMaxCommentSpan) {
            at = close + 3;
            continue;
        }
        std::string name = text.substr(open + 5, close - open - 5);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        String replacement;
        bool replace = false;
        if (name.rfind("SELECT", 0) == 0) {
            replacement = config.selectionField(String(std::string_view(name).substr(6)));
            replace = true;
        } else if (config.isEditorSetting(name.c_str())) {
            try {
                replacement = config.checkBoxField(String(std::string_view(name)));
                replace = true;
            } catch (const Exception&) {
                // A setting that is not Boolean: an ordinary comment.
            }
        } else if (name.size() > 5 && name.compare(name.size() - 5, 5, "Error") == 0) {
            std::string base = name.substr(0, name.size() - 5);
            if (!config.isEditorSetting(base.c_str()))
                throw Exception(emptyString + base + " does not exist");
            replacement = config.editorRemark(base.c_str());
            replace = true;
        }
        if (!replace) {
            at = close + 3;
            continue;
        }
        std::string_view shown = replacement.view();
        text.replace(open, close + 3 - open, shown);
        at = open + shown.size();
    }
}

bool directoryListing(const std::string& directory, std::string_view uri, std::string& listing) {
    DIR* dir = opendir(directory.c_str());
    if (!dir) return false;
    std::vector<std::string> names;
    // The limit applies while reading, before sorting, so in a larger directory the order of
    // readdir decides which names are listed. The parent entry ".." is kept and gives the reader a
    // way up.
    while (static_cast<int>(names.size()) < kMaxListed) {
        dirent* entry = readdir(dir);
        if (!entry) break;
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "toc.html") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());

    size_t slash = uri.rfind('/');
    // For "/doc/list.html" the heading is "/doc/"; a uri without a slash is shown whole.
    std::string_view heading = slash == std::string_view::npos ? uri : uri.substr(0, slash + 1);
    listing.clear();
    listing.reserve(65536);
    listing += "<h1>Directory " + htmlEscape(heading) + "</h1>\n<table>\n";
    listing += "<tr><th><i18n>Name</i18n></th><th><i18n>Size</i18n></th>";
    listing += "<th><i18n>Date</i18n></th></tr>\n";
    for (const std::string& name : names) {
        struct stat st;
        // An entry can vanish between readdir and stat, or be a dangling link. It is still listed,
        // with size 0 and the current time.
        bool known = stat((directory + "/" + name).c_str(), &st) == 0;
        std::string shown = htmlEscape(name) + (known && S_ISDIR(st.st_mode) ? "/" : "");
        listing += "<tr><td><a href=\"" + shown + "\">" + shown + "</a></td><td align=\"right\">" +
                   std::to_string(known ? static_cast<long long>(st.st_size) : 0LL) +
                   "</td><td align=\"right\">" + compactTime(known ? st.st_mtime : time(nullptr)) +
                   "</td></tr>\n";
    }
    listing += "</table>\n";
    return true;
}

std::string compactTime(time_t t) {
    struct tm local {};
    localtime_r(&t, &local);
    // tm_year counts from 1900 and tm_mon from 0: 5 March 2024, 09:07:03 is held as 124 and 2 and
    // gives "20240305 09:07:03".
    return std::to_string(local.tm_year + 1900) + twoDigits(local.tm_mon + 1) +
           twoDigits(local.tm_mday) + " " + twoDigits(local.tm_hour) + ":" +
           twoDigits(local.tm_min) + ":" + twoDigits(local.tm_sec);
}

void replaceDateTags(std::string& text, time_t now) {
    struct tm local {};
    localtime_r(&now, &local);
    // The test has to come before the replacements, since the last of them removes the tag it
    // looks for.
    if (text.find("<dd/>") != std::string::npos) {
        replaceAll(text, "<yyyy/>", std::to_string(local.tm_year + 1900));
        replaceAll(text, "<mm/>", twoDigits(local.tm_mon + 1));
        replaceAll(text, "<dd/>", twoDigits(local.tm_mday));
    }
    if (text.find("<time/>") != std::string::npos) {
        replaceAll(text, "<time/>",
                   twoDigits(local.tm_hour) + ":" + twoDigits(local.tm_min) + ":" +
                       twoDigits(local.tm_sec));
    }
}

void umlautsToUtf8(std::string& text) {
    // The search is case-sensitive. Text already in UTF-8 is not damaged by the replacement,
    // because the byte F6 does not occur in valid UTF-8.
    if (text.find("utf-8") == std::string::npos) return;
    replaceAll(text, "\xF6", "\xC3\xB6");
}

}  // namespace templates
