// The text steps of page templates: marker replacement, the configuration constructs of
// the editor pages (item variables, widgets), the first-error help table and error box,
// the directory listing and date tags.
//
// Free functions on the page text; the ones that read the configuration take it as a
// parameter. A step that cannot build its part raises Exception with the message the page
// answer reports.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "base/String.h"

class Config;

namespace templates {

// Replaces every occurrence, left to right, the search going on after each inserted text.
void replaceAll(std::string& text, std::string_view marker, std::string_view replacement);

// firstErrorHelp with "[" and "]" turned into a table of preformatted commands.
std::string firstErrorHelpTable(std::string_view help);
// The box that shows the first error (level above 99) or warning on every page.
std::string configErrorBox(std::string_view firstError, int level, std::string_view help,
                           std::string_view uri);

// "@name@" by the (escaped) editor value of the setting, for names of at most 22
// characters; unknown names stay (with a debug entry).
void replaceItemVariables(std::string& text, const Config& config);
// "<!-- SELECTname -->", "<!-- name -->" of a Boolean setting and "<!-- nameError -->"
// (the setting's remark: Config::editorRemark); other comments, and comments longer than
// 45 characters, stay.
void replaceWidgets(std::string& text, const Config& config);

// The listing of directory (without "." and "toc.html", at most 400 names, sorted) headed
// with the uri's directory part; false when the directory cannot be opened.
bool directoryListing(const std::string& directory, std::string_view uri, std::string& listing);

// "<yyyy/>", "<mm/>", "<dd/>" (only when "<dd/>" occurs) and "<time/>" in local time.
void replaceDateTags(std::string& text, time_t now);
// With "utf-8" in the text, the ISO 8859-1 byte of "ö" becomes its UTF-8 form.
void umlautsToUtf8(std::string& text);

// Local time as "YYYYMMDD HH:MM:SS".
std::string compactTime(time_t t);

}  // namespace templates
