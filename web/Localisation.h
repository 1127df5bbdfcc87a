// Localisation of the web pages: the page variant in the visitor's language, the message
// files that translate "<i18n>" markers, the notice on an outdated translation.
//
// Message files ("messages", "messages_de", "messages_de_DE", ...) live in the configured
// document root (HttpDir), never in a per-host directory. A message line is the key at
// the start of the line, blanks, "=", blanks and the value; a backslash right before the
// line end continues the value on the next line. Message files are read once and indexed;
// every page checks their identity, size and times, so edits show at once. Pages and
// include files are read on every request.
//
// Safe on any number of threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/AcceptLanguage.h"

namespace localisation {

// "_de" or "_de_DE" for the entry.
std::string suffixOf(const AcceptLanguage::Entry& entry);

// Reads a whole regular file; empty when it is missing or not a regular file. mtime
// receives its modification time (0 when missing).
std::string readWholeFile(const std::string& path, int* mtime = nullptr);
bool isFile(const std::string& path);
bool isDirectory(const std::string& path);

// The value of key in the text of a message file, continuation lines joined.
std::optional<std::string> lookupMessage(std::string_view file, std::string_view key);

// The file that readLocalized reads for path: the best variant for the visitor, or path
// itself (which may not exist).
std::string localizedPath(const AcceptLanguage& languages, const std::string& path);
// The best variant of a page or include file for the visitor; sets variantTime.
std::string readLocalized(AcceptLanguage& languages, const std::string& path);

// Replaces every i18n marker (a key between "<i18n>" and "</i18n>") by its translation (at most
// 1000 markers).
void translate(const AcceptLanguage& languages, std::string& text, const std::string& httpDir);

// The language and country of the browser client's bundle that suits the visitor
// (quillStudio/i18n/Messages_xx[_YY].properties below httpDir); fills the request's
// chosenLanguage and chosenCountry the first time.
String chooseClientLanguage(AcceptLanguage& languages, const std::string& httpDir);

// Appends the pink notice that links to the English original of path.
void appendTranslationOutdatedNotice(std::string& text, std::string_view path);

}  // namespace localisation
