// Writes the manual page of the configuration items from the item table itself, so that the
// page lists exactly the items the service declares, with their classes and built-in defaults:
//
//   config-items-page MEANINGS TEMPLATE OUTPUT
//
// MEANINGS has a line "NAME: MEANING" (or "NAME [DEFAULT TEXT]: MEANING" where the built-in
// default depends on the building machine) for every item; TEMPLATE is the page with the line
// "@ITEMS@" where the items go. An item without a meaning, or a meaning without an item, fails
// the run (status 1), and with it the build.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "base/Values.h"
#include "config/Config.h"

namespace {

// Stands for the directory of the external programs in the defaults (BINDIR).
const std::string kBinMark = "/@BINDIR@";
const std::string kToolsMark = "/@TOOLSDIR@";

struct Meaning {
    std::string text;
    std::string defaultText;  // empty: from the table
};

// Text as roff prints it: backslashes and minus signs escaped, no control word at a line start.
std::string roff(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The default as the page shows it; tool paths in the program directory show as $BINDIR/NAME
// (wherever this machine happens to have the program) and those in the tool directory as
// $TOOLSDIR/NAME.
std::string defaultText(const ConfigItem& item) {
    const std::string cls = item.className();
    const std::string value = item.defaultValue().toString().cstr();
    if (cls == "Boolean")
        return "\\fB" +
               std::string(dynamic_cast<const Boolean&>(item.defaultValue()).booleanValue()
                               ? "on"
                               : "off") +
               "\\fP";
    if (cls == "Integer") return "\\fB" + roff(value) + "\\fP";
    if (value.empty()) return "empty";
    std::string shown = value;
    if (shown == kBinMark) return "\\fB$BINDIR\\fP";
    for (const std::string& dir :
         {kBinMark + "/", std::string("/usr/bin/"), std::string("/usr/local/bin/")}) {
        if (startsWith(shown, dir) && shown.find('/', dir.size()) == std::string::npos) {
            shown = "$BINDIR/" + shown.substr(dir.size());
            break;
        }
    }
    if (startsWith(shown, kToolsMark + "/"))
        shown = "$TOOLSDIR/" + shown.substr(kToolsMark.size() + 1);
    // Arguments and other texts with blanks in quotes, so that their words stay one value.
    if (shown.find(' ') != std::string::npos) return "\\(lq" + roff(shown) + "\\(rq";
    return "\\fB" + roff(shown) + "\\fP";
}

bool readMeanings(const char* path, std::map<std::string, Meaning>& meanings) {
    std::ifstream in(path);
    if (!in) {
        std::cerr << "config-items-page: cannot read " << path << "\n";
        return false;
    }
    std::string line;
    int number = 0;
    bool ok = true;
    while (std::getline(in, line)) {
        number++;
        if (line.empty() || line[0] == '#') continue;
        size_t colon = line.find(": ");
        size_t bracket = line.find(" [");
        Meaning meaning;
        std::string name;
        if (bracket != std::string::npos && bracket < colon) {
            size_t close = line.find("]: ", bracket);
            if (close == std::string::npos) colon = std::string::npos;
            name = line.substr(0, bracket);
            if (close != std::string::npos) {
                meaning.defaultText = line.substr(bracket + 2, close - bracket - 2);
                colon = close + 1;
            }
        } else if (colon != std::string::npos) {
            name = line.substr(0, colon);
        }
        if (colon == std::string::npos || name.empty()) {
            std::cerr << path << ":" << number << ": not NAME: MEANING\n";
            ok = false;
            continue;
        }
        meaning.text = line.substr(colon + 2);
        if (!meanings.emplace(name, meaning).second) {
            std::cerr << path << ":" << number << ": " << name << " described twice\n";
            ok = false;
        }
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: config-items-page MEANINGS TEMPLATE OUTPUT\n";
        return 2;
    }
    std::map<std::string, Meaning> meanings;
    if (!readMeanings(argv[1], meanings)) return 1;

    // The defaults as an installed service declares them, independent of this build's
    // environment; the program directories are marked so that the page names them.
    for (const char* variable : {"CONFIGDIR", "VIZurarodConfig", "EXPORTDIR", "HTTPDIR", "LOGDIR",
                                 "PROJECTSDIR", "SPOOLDIR", "SIMDIR"})
        unsetenv(variable);
    setenv("BINDIR", kBinMark.c_str(), 1);
    setenv("TOOLSDIR", kToolsMark.c_str(), 1);
    Config config;
    config.locateFiles(nullptr);
    config.declareDefaults();

    std::ostringstream items;
    std::set<std::string> described;
    bool ok = true;
    for (int i = 0; i < config.itemCount(); i++) {
        const ConfigItem& item = config.item(i);
        const std::string name = item.name().cstr();
        auto found = meanings.find(name);
        if (found == meanings.end()) {
            std::cerr << argv[1] << ": no meaning for the item " << name << "\n";
            ok = false;
            continue;
        }
        described.insert(name);
        const Meaning& meaning = found->second;
        items << ".TP\n.B " << roff(name) << "\n"
              << item.className() << ", default "
              << (meaning.defaultText.empty() ? defaultText(item) : roff(meaning.defaultText))
              << ".\n"
              << roff(meaning.text) << "\n";
    }
    for (const auto& [name, meaning] : meanings) {
        if (!described.count(name)) {
            std::cerr << argv[1] << ": " << name << " is no item of the table\n";
            ok = false;
        }
    }
    if (!ok) return 1;

    std::ifstream in(argv[2]);
    if (!in) {
        std::cerr << "config-items-page: cannot read " << argv[2] << "\n";
        return 1;
    }
    std::ostringstream page;
    std::string line;
    while (std::getline(in, line)) {
        if (line == "@ITEMS@")
            page << items.str();
        else
            page << line << "\n";
    }
    std::ofstream out(argv[3]);
    out << page.str();
    out.close();
    if (!out) {
        std::cerr << "config-items-page: cannot write " << argv[3] << "\n";
        return 1;
    }
    return 0;
}
