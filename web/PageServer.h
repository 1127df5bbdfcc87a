// PageServer: the web side of one HTTP request, from the request to the answer.
//
// serve() turns a GET or HEAD into a file below the document root (HttpDir, or its
// sub-directory named like the request's Host), processes templates (".html", ".htm",
// ".jnlp") in their fixed order (status tables, configuration constructs, directory
// listing, head/header/body/footer, fixed variables, translation, date tags, ".jnlp"
// arguments) and sends plain files unchanged with Last-Modified handling. It writes
// exactly one answer and its access log line, or raises Exception (the callers answer
// 404, after a form post 501); when the client left while its ".jnlp" arguments waited, it
// writes nothing.
//
// The form posts of the configuration editor run one at a time under formPostLock, from
// the reset of the editor values before the form is applied to their reset after its page;
// the editor writes only the configuration file and the password file, never the root-only
// file. Configuration pages build their editor fields under the same lock. The body is
// read and decoded, and the wait after a wrong password (see handleConfigPost) spent,
// before the lock is taken.
//
// A PageServer belongs to one connection's thread; the services it is given are shared by
// all connections and must outlive it. statusPageCount is process-wide and counted
// without a lock.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/MarkReader.h"
#include "base/PrintWriter.h"
#include "base/String.h"
#include "web/HTTPRequest.h"

class Config;
class FailureBudget;
class JnlpStore;
class StatusTables;
struct FormField;

struct PageServices {
    Config& config;
    StatusTables& status;
    JnlpStore& jnlp;
    // Reloads the configuration now, or when the last command session ends.
    std::function<void()> requestReload;
    // Wrong editor passwords by client address; nullptr: answers never wait.
    FailureBudget* editorFailures = nullptr;
};

class PageServer {
  public:
    // Texts fixed at build time.
    static constexpr const char* kAuthor = "The VIZurarod developers";
    static constexpr const char* kAuthorHome = "https://vizurarod.example.org/";
    static constexpr const char* kProjectHome = "https://vizurarod.example.org/project/";
    static constexpr const char* kDocumentationSite = "https://vizurarod.example.org/doc";
    // Bodies read for a form post: the editor forms are small, the arguments too.
    static constexpr int kMaxFormBody = 1048576;
    static constexpr int kMaxJnlpBody = 65536;

    // peer: the client's address; localAddress: the address the connection was accepted
    // on, which names the server where the request has no Host header (empty: unknown);
    // clientLeft: whether the client has closed its end (asked while a request waits).
    PageServer(const PageServices& services, const String& peer,
               const String& localAddress = String(), std::function<bool()> clientLeft = nullptr);

    // GET or HEAD without "/cgi-bin": the client page choice, then serve(); an Exception
    // becomes the 404 answer.
    void servePage(HTTPRequest& request, PrintWriter& out);
    void serve(HTTPRequest& request, PrintWriter& out, bool afterPost, bool supportPage);
    // POST of a path beginning with "/config/"; the body follows in reader. The typed
    // password is checked and counted against the client's address (editorFailures)
    // before anything else; then the answer waits what the budget says, without the form
    // lock, and a client that leaves meanwhile gets nothing: its form is not applied. An
    // answer the budget does not honour is the one to a wrong password.
    void handleConfigPost(HTTPRequest& request, MarkReader& reader, PrintWriter& out);
    // The fields of a form body: split at "&" (and at line ends) into fields and each at
    // its first "=" into key and value before either is decoded ("+" a blank, "%XX" the
    // byte), so an encoded "&", "=" or line feed stays inside its value. The key is taken
    // without surrounding blanks; a field without "=" or with a blank inside its key is
    // left out.
    static std::vector<FormField> decodeFormFields(std::string_view body);
    // POST of a path ending in ".jnlp".
    void handleJnlpPost(HTTPRequest& request, MarkReader& reader, PrintWriter& out);
    // GET or POST of a path containing "/cgi-bin".
    void runCgi(HTTPRequest& request, MarkReader& reader, PrintWriter& out);

    static int statusPageCount() { return statusPageCount_.load(); }

  private:
    struct PageState {
        std::string uri;
        std::string httpDir;  // the configured document root
        std::string docRoot;  // per host
        std::string path;
        int interval = 0;
        bool afterPost = false;
        bool supportPage = false;
    };

    // The configured document root and the per-host one (step "document root").
    void chooseDocumentRoot(const HTTPRequest& request, PageState& state) const;
    std::string processTemplate(HTTPRequest& request, PageState& state);
    void configurationConstructs(HTTPRequest& request, PageState& state, std::string& text);
    void headAndBody(HTTPRequest& request, PageState& state, bool outdated, std::string& text);
    void fixedVariables(HTTPRequest& request, PageState& state, std::string& text);
    std::string readBody(MarkReader& reader, int length, int limit) const;
    void answer(int status, const HTTPRequest& request, PrintWriter& out) const;

    // The request's host, or the local address when it named none.
    String serverName(const HTTPRequest& request) const;

    PageServices services_;
    String peer_;
    String localAddress_;
    std::function<bool()> clientLeft_;
    static std::atomic<int> statusPageCount_;
};
