/*
 * Turns one parsed request into one answer, either a plain file, a processed template, a form
 * result or the output of a CGI program. The public handlers prepare the request and pass it to
 * serve(), apart from runCgi(), which answers by itself. A PageState made for each run carries the
 * URI, the document roots and the file path through the steps, and later steps rely on what
 * earlier ones changed in it. Template text is rewritten in place, so the order of the
 * replacements matters: text that one step inserts is seen by the steps after it. Form posts
 * additionally share the editor values in Config, which formPostLock keeps to one post at a time.
 */
#include "web/PageServer.h"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "base/Exception.h"
#include "base/FailureBudget.h"
#include "base/Mutex.h"
#include "base/PollWait.h"
#include "base/Version.h"
#include "config/Config.h"
#include "log/Log.h"
#include "web/ClientDelivery.h"
#include "web/HTTPResponse.h"
#include "web/Localisation.h"
#include "web/StatusTables.h"
#include "web/Templates.h"

namespace {

// One form post at a time, from the body's decoding to the reset of the editor values.
// Configuration pages take it too while they read editor values and remarks, so that a
// page never reads a value a post is replacing; the post's own page takes it again.
std::recursive_mutex formPostLock;

// Text shorter than the prefix simply compares unequal, because substr cuts the length to what is
// there.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The size test has to come first: with a shorter text the subtraction would wrap around and
// substr would raise out_of_range.
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Lets a variable be replaced together with the "/" that follows it: "/etc/x" becomes "/etc/x/",
// "/etc/x/" stays as it is, and an empty name becomes "/".
std::string withOneSlash(std::string dir) {
    if (dir.empty() || dir.back() != '/') dir.push_back('/');
    return dir;
}

// dir + "/" + path, without doubling the "/" that a request path starts with.
std::string joinPath(const std::string& dir, std::string_view path) {
    return dir + (path.substr(0, 1) == "/" ? "" : "/") + std::string(path);
}

// "/www/docs/" becomes "/www/docs", so that the suffix tests and the appended "/index.html" work
// on a plain name. A lone "/" is kept.
void stripTrailingSlashes(std::string& path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
}

// True for directories too, and symbolic links are followed. st is meaningful only after a true
// result.
bool exists(const std::string& path, struct stat* st) {
    return stat(path.c_str(), st) == 0;
}

// "/config.html" does not match, since the prefix ends in a slash; that page is filled by its own
// step in processTemplate(). supportPage lets "/support.html" in after a support form that failed.
bool isConfigurationPage(std::string_view uri, bool supportPage) {
    return supportPage || startsWith(uri, "/config/");
}

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// True when uri names page or one of its language variants: "/status.html", and
// "/status_de.html" or "/status_de_DE.html" (the variant links of the outdated-translation
// notice name "_en", which the localized reader maps to the base file).
bool isPageOrVariant(std::string_view uri, std::string_view page) {
    if (uri == page) return true;
    // For "/status.html" the stem is "/status" and the extension ".html", so "/status_de.html"
    // leaves the suffix "_de". The extension's dot does not occur in that stem, so the two cannot
    // overlap in uri and the length below cannot wrap around.
    const size_t dot = page.rfind('.');
    const std::string_view stem = page.substr(0, dot);
    const std::string_view extension = page.substr(dot);
    if (!startsWith(uri, stem) || !endsWith(uri, extension)) return false;
    const std::string_view suffix =
        uri.substr(stem.size(), uri.size() - stem.size() - extension.size());
    // Reads three characters from at, so the suffix length must be tested before the call: 3 for
    // "_de", 6 for "_de_DE". Other lengths, as in "_deu", are no variant.
    auto twoLetters = [&](size_t at) {
        return suffix[at] == '_' && isLetter(suffix[at + 1]) && isLetter(suffix[at + 2]);
    };
    return (suffix.size() == 3 && twoLetters(0)) ||
           (suffix.size() == 6 && twoLetters(0) && twoLetters(3));
}

// Pages whose text the server makes itself: served even without their template file.
bool isBuiltInPage(std::string_view uri) {
    return uri == "/about.html" || uri == "/config.html";
}

// The interval after "/status.html?interval=", bounded to a day.
int readInterval(std::string_view digits) {
    long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
        if (value > 86400) return 86400;
    }
    return static_cast<int>(value);
}

// Waits delay, at most FailureBudget::kMaxDelay, in slices of at most a second that each
// watch the connection for the client's hang-up. False when the client left (or the
// connection failed) before the end.
bool waitWhileClientStays(int fd, std::chrono::milliseconds delay) {
    using Clock = std::chrono::steady_clock;
    // The end is fixed once on the steady clock, so neither the time spent between slices nor a
    // change of the system time alters the total wait.
    const auto end = Clock::now() + std::min(delay, FailureBudget::kMaxDelay);
    for (;;) {
        // Rounded up, so that a remainder below one millisecond still waits 1 ms instead of
        // counting as finished. A delay of 2500 ms takes slices of about 1000, 1000 and 500 ms; a
        // delay of zero returns true without polling.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return true;
        const int slice =
            static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1000));
        if (pollWait(fd, POLLRDHUP, slice) != 0) return false;
    }
}

}  // namespace

std::atomic<int> PageServer::statusPageCount_{0};

// Splits before decoding. The body "a=1&+b+=x%26y" gives a with "1" and b with "x&y": the encoded
// "&" is not yet a separator when the fields are cut. Fields keep the order of the body, and
// repeated keys are all kept.
std::vector<FormField> PageServer::decodeFormFields(std::string_view body) {
    std::vector<FormField> fields;
    size_t start = 0;
    // The "<=" admits one round with an empty field at the very end; it has no "=" and is skipped,
    // as is the empty field between a carriage return and a line feed. After the last field, start
    // is size + 1 and the loop ends.
    while (start <= body.size()) {
        size_t end = body.find_first_of("&\r\n", start);
        if (end == std::string_view::npos) end = body.size();
        const std::string_view field = body.substr(start, end - start);
        start = end + 1;
        const size_t equals = field.find('=');
        if (equals == std::string_view::npos) continue;
        std::string key = clientdelivery::decodeFormBody(field.substr(0, equals), false);
        // Blanks are trimmed after decoding, because a blank may have arrived as "+". A key made
        // of blanks only is dropped here, which also keeps the substr below from starting at npos.
        const size_t first = key.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        key = key.substr(first, key.find_last_not_of(' ') - first + 1);
        if (key.find(' ') != std::string::npos) continue;
        fields.push_back({key, clientdelivery::decodeFormBody(field.substr(equals + 1), false)});
    }
    return fields;
}

PageServer::PageServer(const PageServices& services, const String& peer, const String& localAddress,
                       std::function<bool()> clientLeft)
    : services_(services),
      peer_(peer),
      localAddress_(localAddress),
      clientLeft_(std::move(clientLeft)) {}

// May be empty when the request has no host and the local address is unknown; fixedVariables()
// then leaves "@SERVER@" in the text.
String PageServer::serverName(const HTTPRequest& request) const {
    return request.host.isEmpty() ? localAddress_ : request.host;
}

// Sends a response that carries just the status, without setting content, and writes its access
// log line. The callers use it where serve() raised or a script is missing.
void PageServer::answer(int status, const HTTPRequest& request, PrintWriter& out) const {
    HTTPResponse response(status);
    response.send(out);
    HTTPResponse::logAccess(peer_, request, response);
}

// Starts from HttpDir and moves to its sub-directory named like the host when there is one: with
// HttpDir "/www" and host "a.example", "/www/a.example" is used if it is a directory. An empty
// host is not looked up because "/www/" would itself pass as a directory, and one containing ".."
// could lead out of HttpDir. httpDir stays unchanged, since translations and the client bundles
// are read from it.
void PageServer::chooseDocumentRoot(const HTTPRequest& request, PageState& state) const {
    state.httpDir = services_.config.getActiveValue("HttpDir").str();
    state.docRoot = state.httpDir;
    std::string host = request.host.str();
    if (!host.empty() && !contains(host, "..") &&
        localisation::isDirectory(state.httpDir + "/" + host))
        state.docRoot = state.httpDir + "/" + host;
}

void PageServer::servePage(HTTPRequest& request, PrintWriter& out) {
    try {
        // A URI with a query, such as "/status.html?interval=5", does not end in ".html" and skips
        // the page choice. The chosen page replaces request.uri, so serve() and the access log
        // both see the new name.
        if (request.uri.endsWith(".html")) {
            std::string httpDir = services_.config.getActiveValue("HttpDir").str();
            std::string chosen = clientdelivery::choosePage(request.uri.str(), httpDir);
            if (chosen != request.uri.str()) request.uri = String(std::string_view(chosen));
        }
        serve(request, out, false, false);
    } catch (const Exception& e) {
        Log::the().log(5, emptyString + "HTTPServer::serve: " + e.getMessage());
        answer(404, request, out);
    }
    Log::the().log(6, "HTTPServer::run() OK");
}

// Resolves the URI to a path, answers redirects at once, and sends the rest as template or file.
// state.uri and state.path must be changed together: the path selects the file and its type, while
// the URI selects the built-in pages and which constructs are filled in. afterPost and supportPage
// come from handleConfigPost().
void PageServer::serve(HTTPRequest& request, PrintWriter& out, bool afterPost, bool supportPage) {
    PageState state;
    state.afterPost = afterPost;
    state.supportPage = supportPage;
    state.uri = request.uri.str();

    // The query is cut off before the path is built, as it would otherwise become part of the file
    // name. "/status.html?interval=30" leaves "/status.html" with interval 30, which headAndBody()
    // turns into a refresh tag.
    if (startsWith(state.uri, "/status.html?interval=")) {
        state.interval = readInterval(std::string_view(state.uri).substr(state.uri.find('=') + 1));
        state.uri = "/status.html";
    }
    if (services_.jnlp.storeFromUri(state.uri, peer_, clientLeft_) ==
        JnlpStore::Stored::kClientLeft) {
        Log::the().log(2, emptyString + "jnlp: " + peer_ +
                              " left while its arguments waited: nothing stored, no answer");
        return;
    }
    chooseDocumentRoot(request, state);

    state.path = joinPath(state.docRoot, state.uri);
    stripTrailingSlashes(state.path);

    struct stat st;
    if (exists(state.path, &st) && S_ISDIR(st.st_mode)) {
        // Without the final slash a browser would resolve the relative links of the index page
        // against the parent directory, so it is sent to the address with the slash first.
        if (!endsWith(state.uri, "/")) {
            HTTPResponse response =
                HTTPResponse::redirect(String(std::string_view(state.uri + "/")));
            response.send(out);
            HTTPResponse::logAccess(peer_, request, response);
            return;
        }
        if (localisation::isFile(state.path + "/index.html")) {
            state.uri += "index.html";
            state.path += "/index.html";
        } else {
            // The path names toc.html even when that file is missing, while the URI then says
            // index.html. For "/" with neither file this gives "/index.html", and the next step
            // turns that into "/status.html". In a sub-directory no such step applies, and the
            // missing toc.html is what the check for a readable page looks for.
            state.path += "/toc.html";
            state.uri += localisation::isFile(state.path) ? "toc.html" : "index.html";
        }
    }
    // The path is looked up again because the directory step may have extended it. A missing start
    // page becomes the status page, and missing documentation is redirected to the documentation
    // site; other missing paths go on to the checks below.
    if (!exists(state.path, &st)) {
        if (state.uri == "/index.html") {
            state.uri = "/status.html";
            state.path = state.docRoot + "/status.html";
        } else if (startsWith(state.uri, "/quillStudio/doc/")) {
            HTTPResponse response = HTTPResponse::redirect(
                String(std::string_view(std::string(kDocumentationSite) + state.uri)));
            response.send(out);
            HTTPResponse::logAccess(peer_, request, response);
            return;
        }
    }

    HTTPResponse response;
    // Decided by the path, not the URI, since the directory step may have added a file name.
    const bool jnlp = endsWith(state.path, ".jnlp");
    if (endsWith(state.path, ".html") || endsWith(state.path, ".htm") || jnlp) {
        // A page that no file of any language gives is missing like any other file.
        if (!isBuiltInPage(state.uri) &&
            !localisation::isFile(localisation::localizedPath(request.languages, state.path)))
            throw Exception(emptyString + "Cannot open " + std::string_view(state.path));
        std::string text = processTemplate(request, state);
        response.setContent(String(std::string_view(text)),
                            jnlp ? "application/x-java-jnlp-file" : "text/html");
    } else {
        if (request.ifModifiedSince > 0) {
            Log::the().debugLog("HTTPRequest2",
                                emptyString + "ifModifiedSince = " +
                                    templates::compactTime(request.ifModifiedSince));
        }
        response.setFile(String(std::string_view(state.path)), request.ifModifiedSince,
                         services_.config.mimeTypesText());
    }
    // A HEAD request has gone through the same processing as a GET, including counters and stored
    // arguments; just the sending differs.
    if (request.isHead())
        response.sendHeader(out);
    else
        response.send(out);
    HTTPResponse::logAccess(peer_, request, response);
}

// Fills one template in a fixed order. Tables and include files go in first, so that the
// variables, "<i18n>" markers and date tags they contain are handled by the later steps. A marker
// whose step does not apply stays in the text; those written as HTML comments are invisible in the
// browser.
std::string PageServer::processTemplate(HTTPRequest& request, PageState& state) {
    Config& config = services_.config;
    AcceptLanguage& languages = request.languages;

    struct stat st;
    // The time of the base file, against which the variant that was read is compared. When the
    // base file does not exist the time is 0, so a variant with a later time is not reported as
    // outdated.
    const int fileTime = exists(state.path, &st) ? static_cast<int>(st.st_mtime) : 0;
    std::string text = localisation::readLocalized(languages, state.path);
    // Include files read later change variantTime; the page's own state counts.
    const bool outdated = languages.variantTime < fileTime;

    // Replaces whatever the template file held; the later steps still dress and translate the
    // generated text.
    if (state.uri == "/about.html") text = services_.status.about().str();
    const bool statusPage = isPageOrVariant(state.uri, "/status.html");
    // The reload is requested before the tables and the error box are built, so a reload that
    // happens at once already shows in this page.
    if ((state.uri == "/index.html" || statusPage) && config.firstErrorLevel() > 99 &&
        services_.requestReload) {
        services_.requestReload();
    }
    if (statusPage) {
        // The atomic increment returns the new value, so two status pages built at the same moment
        // get different numbers.
        int number = ++statusPageCount_;
        templates::replaceAll(text, "@STATUSNO@", std::to_string(number));
        StatusTables& status = services_.status;
        // Tested before the call because the table would otherwise be built even for a template
        // that does not show it. The same holds for the tables that follow.
        if (contains(text, "<!-- connects -->"))
            templates::replaceAll(text, "<!-- connects -->", status.connects().view());
        if (contains(text, "<!-- sessions -->"))
            templates::replaceAll(text, "<!-- sessions -->", status.sessions().view());
        if (contains(text, "<!-- statistics -->"))
            templates::replaceAll(text, "<!-- statistics -->", status.statistics().view());
        if (contains(text, "<!-- store -->"))
            templates::replaceAll(text, "<!-- store -->", status.store().view());
        if (contains(text, "<!-- writers -->"))
            templates::replaceAll(text, "<!-- writers -->", status.writers().view());
    }
    if (state.uri == "/config.html") {
        // The whole configuration page, which the head, header and footer then dress.
        if (text.empty())
            text = config.configPage().str();
        else if (contains(text, "<!-- config -->"))
            templates::replaceAll(text, "<!-- config -->", config.configPage().view());
    }
    if (isConfigurationPage(state.uri, state.supportPage))
        configurationConstructs(request, state, text);

    // The listing covers the directory that holds the template: for "/www/docs/toc.html" that is
    // "/www/docs". When directoryListing() reports false the marker is left alone.
    if (contains(text, "<!-- directory -->")) {
        size_t slash = state.path.rfind('/');
        std::string directory = slash == std::string::npos ? "/" : state.path.substr(0, slash);
        std::string listing;
        if (templates::directoryListing(directory, state.uri, listing))
            templates::replaceAll(text, "<!-- directory -->", listing);
    }
    headAndBody(request, state, outdated, text);
    fixedVariables(request, state, text);

    // Has to run before the translation, which consumes the markers: the page leaves the server in
    // UTF-8, so its text must name that character set.
    if (state.uri == "/about.html") templates::replaceAll(text, "<i18n>iso-8859-1", "<i18n>utf-8");
    localisation::translate(languages, text, state.httpDir);
    templates::replaceDateTags(text, time(nullptr));
    templates::umlautsToUtf8(text);
    // Comes last, so that the client's arguments are not searched for variables, markers or date
    // tags. handleJnlpPost() or storeFromUri() stored them earlier under the same peer address.
    if (endsWith(state.path, ".jnlp")) services_.jnlp.insertInto(text, peer_);
    return text;
}

// Fills in what depends on editor values and remarks, holding formPostLock throughout. The menu
// and the write box are inserted before the item variables and widgets, so both include files may
// use them.
void PageServer::configurationConstructs(HTTPRequest& request, PageState& state,
                                         std::string& text) {
    std::lock_guard<std::recursive_mutex> guard(formPostLock);
    Config& config = services_.config;
    if (contains(text, "<!-- firstErrorHelp -->")) {
        std::string help = templates::firstErrorHelpTable(config.firstErrorHelp().view());
        if (!help.empty()) templates::replaceAll(text, "<!-- firstErrorHelp -->", help);
    }
    if (contains(text, "<!-- menu -->")) {
        std::string menu =
            localisation::readLocalized(request.languages, state.docRoot + "/config/menu");
        if (!menu.empty()) templates::replaceAll(text, "<!-- menu -->", menu);
    }
    // The support log is taken only when a form was just posted and the page has a place for it; a
    // plain GET leaves it untouched.
    if (state.afterPost && contains(text, "<!-- log -->")) {
        String log = Log::the().takeSupportLog();
        templates::replaceAll(text, "<!-- log -->", htmlEscape(log.view()));
    }
    if (contains(text, "<!-- writeBox -->")) {
        std::string box =
            localisation::readLocalized(request.languages, state.docRoot + "/config/writeBox");
        if (!box.empty()) templates::replaceAll(text, "<!-- writeBox -->", box);
    }
    // The same marker stands for the status object's table on a status page and for the
    // configuration's rows here.
    if (contains(text, "<!-- writers -->"))
        templates::replaceAll(text, "<!-- writers -->", config.writerRows().view());
    templates::replaceAll(text, "@GROUP@", htmlEscape(config.group.view()));
    templates::replaceAll(text, "@USER@", htmlEscape(config.user.view()));
    templates::replaceItemVariables(text, config);
    templates::replaceWidgets(text, config);
    // How the form went, at the top of its page; nothing outside a form post.
    templates::replaceAll(text, "<!-- editorResult -->",
                          state.afterPost ? config.editorResult().view() : "");
}

// Replaces the plain tags by the include files and places the refresh tag, the error box and the
// notice on an outdated translation. Runs before fixedVariables(), which fills the variables in
// what is inserted here.
void PageServer::headAndBody(HTTPRequest& request, PageState& state, bool outdated,
                             std::string& text) {
    Config& config = services_.config;
    AcceptLanguage& languages = request.languages;
    if (contains(text, "<head>")) {
        std::string head = localisation::readLocalized(languages, state.docRoot + "/head");
        // The include file takes the place of the tag, so it must contain "<head>" itself for the
        // refresh tag below to find its place. An empty or missing file leaves the page's own tag.
        // The header and footer files replace their tags in the same way.
        if (!head.empty()) templates::replaceAll(text, "<head>", head);
        if (state.interval > 0) {
            std::string n = std::to_string(state.interval);
            // "@SERVER@" and "@PORT@" are left for fixedVariables(). The address repeats the
            // interval so that the refreshed page refreshes again.
            templates::replaceAll(text, "<head>",
                                  "<head>\n<meta http-equiv=\"Refresh\" content=\"" + n +
                                      "; url=http://@SERVER@:@PORT@/status.html?interval=" + n +
                                      "\">");
        }
    }
    // Done after the head file is in, so that a style sheet link in that file is changed too.
    templates::replaceAll(text, "href=\"/default.css\"",
                          "href=\"" + config.getActiveValue("CSSFile").str() + "\"");

    std::string notice;
    if (outdated) localisation::appendTranslationOutdatedNotice(notice, state.path);
    if (contains(text, "<body>")) {
        std::string header = localisation::readLocalized(languages, state.docRoot + "/header");
        if (!header.empty()) {
            String firstError = config.firstError();
            if (!firstError.isEmpty()) {
                header += templates::configErrorBox(firstError.view(), config.firstErrorLevel(),
                                                    config.firstErrorHelp().view(), state.uri);
            }
            if (outdated) header += notice + "<br>\n";
            templates::replaceAll(text, "<body>", header);
        }
    } else if (outdated) {
        // Reached when the body tag has attributes, as in "<body class=...>", and is therefore not
        // replaced by the header. The notice goes right behind the closing ">"; without a complete
        // tag, npos is passed on and nothing is inserted.
        size_t body = text.find("<body");
        size_t close = body == std::string::npos ? body : text.find('>', body);
        if (close != std::string::npos) text.insert(close + 1, notice);
    }
    if (contains(text, "</body>")) {
        std::string footer = localisation::readLocalized(languages, state.docRoot + "/footer");
        if (!footer.empty()) templates::replaceAll(text, "</body>", footer);
    }
}

void PageServer::fixedVariables(HTTPRequest& request, PageState& state, std::string& text) {
    Config& config = services_.config;
    using templates::replaceAll;
    replaceAll(text, "@AUTHOR@", kAuthor);
    replaceAll(text, "@AUTHORHOME@", kAuthorHome);
    replaceAll(text, "@CD@", "DVD");
    // The pattern includes the slash, and withOneSlash() supplies it again, so "@CONFIGDIR@/x"
    // gets exactly one slash whether or not the configured name ends in one.
    replaceAll(text, "@CONFIGDIR@/", withOneSlash(config.configDir.str()));
    replaceAll(text, "@HTTPDIR@/", withOneSlash(state.httpDir));
    String logo = config.getActiveValue("logoURL");
    if (!logo.isEmpty()) {
        replaceAll(text, "<!-- logo -->",
                   "<img align=\"right\" src=\"" + htmlEscape(logo.view()) + "\" alt=\"Logo\">");
    }
    AcceptLanguage& languages = request.languages;
    // The choice looks for bundles below httpDir, so it is made just for pages that show the
    // result.
    if (contains(text, "@LANGUAGE@") || contains(text, "@COUNTRY@")) {
        localisation::chooseClientLanguage(languages, state.httpDir);
        replaceAll(text, "@LANGUAGE@", languages.chosenLanguage.view());
        replaceAll(text, "@COUNTRY@", languages.chosenCountry.view());
    }
    if (contains(text, "@LOCALES@")) {
        std::string locales;
        for (int i = 0; i < languages.count(); i++) {
            const AcceptLanguage::Entry& e = languages.entry(i);
            if (i > 0) locales += ", ";
            // letters holds two characters of language and two of country without a terminator in
            // between, hence the explicit lengths. "deDE" followed by an entry with a blank
            // country and "en" gives "de_DE, en".
            locales.append(e.letters, 2);
            if (e.letters[2] != ' ') locales.append("_").append(e.letters + 2, 2);
        }
        replaceAll(text, "@LOCALES@", locales);
    }
    String server = serverName(request);
    if (!server.isEmpty()) replaceAll(text, "@SERVER@", htmlEscape(server.view()));
    replaceAll(text, "@PORT@", std::to_string(config.getActiveInt("portNo")));
    replaceAll(text, "@PRODUCT@", kProductName);
    replaceAll(text, "@PROJECTHOME@", kProjectHome);
    replaceAll(text, "@StringBufferExisting@", std::to_string(StringBuffer::existingCount()));
    replaceAll(text, "@StringBufferNo@", std::to_string(StringBuffer::createdCount()));
    replaceAll(text, "@VERSION@", kProductVersion);
}

// Reads at most limit bytes, so a longer body is cut there. A length of zero or less gives an
// empty body without touching the reader, and a connection that ends early gives the part that
// arrived.
std::string PageServer::readBody(MarkReader& reader, int length, int limit) const {
    std::string body;
    if (length <= 0) return body;
    size_t wanted = static_cast<size_t>(length < limit ? length : limit);
    body.reserve(wanted);
    while (body.size() < wanted) {
        int c = reader.read();
        if (c < 0) break;
        body.push_back(static_cast<char>(c));
    }
    return body;
}

// Works in three stages: read the form and settle the password count without the lock, apply the
// form under the lock, then serve the page under the same lock so that it shows this post's values
// and remarks.
void PageServer::handleConfigPost(HTTPRequest& request, MarkReader& reader, PrintWriter& out) {
    Config& config = services_.config;
    Log::the().log(2, emptyString + "POST " + request.uri);
    std::vector<FormField> fields =
        decodeFormFields(readBody(reader, request.contentLength, kMaxFormBody));
    // Counted before any answer, and waited out before the form has any effect, so that
    // neither hanging up nor watching the configuration tells a guess early.
    if (services_.editorFailures) {
        // The wait applies to right and wrong passwords alike, as the verdict says, and nothing
        // has been applied when the client leaves. Without a budget this whole stage is skipped.
        const bool right = config.checkPassword(config.typedPassword(fields).cstr());
        const FailureBudget::Verdict verdict = services_.editorFailures->record(peer_.str(), right);
        if (!waitWhileClientStays(reader.descriptor(), verdict.wait)) {
            Log::the().log(
                3, emptyString + "POST " + request.uri + ": the client left before the answer");
            return;
        }
        if (!verdict.honoured) {
            // Answered as a wrong password, whatever was typed.
            Log::the().log(3, emptyString + "POST " + request.uri +
                                  ": too many wrong passwords from " + peer_);
            for (FormField& f : fields)
                if (config.findItem(f.key.c_str()) == config.findItem("password")) f.value.clear();
        } else if (right) {
            // Reached only for a right password that the budget honours; a right one that is not
            // honoured does not reset the count.
            services_.editorFailures->forgive(peer_.str());
        }
    }
    std::unique_lock<std::recursive_mutex> guard(formPostLock);
    // The form applies to the configured values, whatever an earlier failed reload left.
    config.resetEditorValues();

    bool supportPage = false;
    const bool support = request.uri.contains("/support.html");
    try {
        config.applyEditorForm(fields);
        if (support) {
            if (config.firstErrorLevel() < 100) config.clearFirstError();
        } else {
            // The typed password is saved before the reload and put back after it, so that the
            // page still has it in its editor field whatever the reload did to the editor values.
            String typed = config.editorText("password", nullptr);
            if (services_.requestReload) services_.requestReload();
            config.requireItem("password").setEditorFromText(typed.cstr());
        }
        config.requireItem("password").remark = "<font color=\"#008000\">OK</font>";
    } catch (const Exception& e) {
        Log::the().log(5, emptyString + "HTTPServer::run(): " + e.getMessage());
        if (support) {
            // A failed support form is shown again from "/support.html", outside "/config/";
            // supportPage makes its configuration constructs be filled all the same. Other failed
            // forms return to the page they were posted to.
            request.uri = "/support.html";
            supportPage = true;
        }
    }
    try {
        serve(request, out, true, supportPage);
    } catch (const Exception& e) {
        Log::the().log(5, emptyString + "HTTPServer::serve: " + e.getMessage());
        // The values are reset on this path too, so that no typed value outlives the post. The
        // lock is released before the answer is sent, so that other posts need not wait for this
        // client.
        config.resetEditorValues();
        guard.unlock();
        answer(501, request, out);
        return;
    }
    config.resetEditorValues();
}

void PageServer::handleJnlpPost(HTTPRequest& request, MarkReader& reader, PrintWriter& out) {
    Log::the().log(2, emptyString + "POST jnlp " + request.uri);
    std::string body = readBody(reader, request.contentLength, kMaxJnlpBody);
    // Stored before serve(), because processTemplate() inserts the arguments of this peer into the
    // ".jnlp" text.
    services_.jnlp.storePosted(clientdelivery::decodeFormBody(body, true), peer_);
    try {
        serve(request, out, false, false);
        Log::the().log(2, "POST jnlp end");
    } catch (const Exception& e) {
        Log::the().log(5, emptyString + "HTTPServer::serve: " + e.getMessage());
        answer(404, request, out);
    }
}

void PageServer::runCgi(HTTPRequest& request, MarkReader& reader, PrintWriter& out) {
    Log::the().log(2, emptyString + "POST2 " + request.uri);
    try {
        PageState state;
        chooseDocumentRoot(request, state);
        std::string uri = request.uri.str();
        size_t question = uri.find('?');
        // The script name ends at the "?": "/cgi-bin/a?x=1" gives the script "/cgi-bin/a" and, for
        // a GET, the query "x=1". cgi.uri keeps the full text. A "?" at the very end still sets
        // hasQuery, with an empty query string.
        std::string script =
            question != std::string::npos && question > 0 ? uri.substr(0, question) : uri;
        std::string path = joinPath(state.docRoot, script);
        stripTrailingSlashes(path);
        if (!localisation::isFile(path)) {
            answer(501, request, out);
            Log::the().log(2, "POST2 end");
            return;
        }
        clientdelivery::CgiRequest cgi;
        cgi.program = path;
        cgi.method = request.isGet() ? "GET" : "POST";
        cgi.uri = uri;
        if (request.isGet() && question != std::string::npos && question > 0) {
            cgi.hasQuery = true;
            cgi.queryString = uri.substr(question + 1);
        }
        // The input is read only after the script is known to exist, and for a GET nothing is read
        // from the connection.
        if (!request.isGet())
            cgi.input = readBody(reader, request.contentLength,
                                 static_cast<int>(clientdelivery::kMaxCgiInput));
        cgi.traceDir = services_.config.getActiveValue("logDir").str();
        std::string answerText = clientdelivery::runCgiProgram(cgi);
        out.print(std::string_view(answerText));
        HTTPResponse::logAccess(peer_, request, 200, static_cast<int64_t>(answerText.size()));
    } catch (const Exception& e) {
        Log::the().log(5, emptyString + "POST2: " + e.getMessage());
        answer(501, request, out);
    }
    Log::the().log(2, "POST2 end");
}
