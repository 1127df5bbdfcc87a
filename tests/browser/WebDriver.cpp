/*
 * Drives a headless Chromium through chromedriver's WebDriver interface, JSON over HTTP on the
 * loopback address. A Browser starts its own chromedriver with a temporary profile folder, polls
 * it until it is ready, then opens one session whose id goes into the path of each later page
 * command. Those commands pass through call(), which makes one blocking exchange on a new
 * connection and turns an error answer into an exception. Shutdown runs in the opposite order:
 * session, driver process, profile folder.
 */
#include "tests/browser/WebDriver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/FileDescriptor.h"
#include "tests/integration/ServerFixture.h"
#include "tests/support/RemoveTree.h"

namespace {

// W3C WebDriver's key of an element reference.
const char* const kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// False for a missing file as well as for one without execute permission.
bool executable(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

// One HTTP/1.1 exchange with chromedriver on the loopback port: the request, then the
// answer's body (chromedriver keeps the connection open, so the body ends by its
// Content-Length, or by the last chunk).
std::string exchange(int port, const std::string& request, int limitSeconds) {
    // Closed on exec, so that a chromedriver forked meanwhile does not inherit the connection.
    FileDescriptor fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error(std::string("chromedriver: connect: ") + strerror(errno));
    // send may take just a part of the request, hence the loop; MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE.
    for (size_t done = 0; done < request.size();) {
        ssize_t n = send(fd.get(), request.data() + done, request.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("chromedriver: send failed");
        done += static_cast<size_t>(n);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    std::string answer;
    // Each turn tries to parse everything received so far from its beginning; an incomplete answer
    // falls through to the next read.
    for (;;) {
        size_t split = answer.find("\r\n\r\n");
        if (split != std::string::npos) {
            std::string headers = answer.substr(0, split);
            // Header names may come in any case, so the searches below work on a lower-case copy.
            for (char& c : headers) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            std::string body = answer.substr(split + 4);
            size_t length = headers.find("content-length:");
            if (length != std::string::npos) {
                // 15 is the length of "content-length:"; stoul skips the space after it and stops
                // at the line's end.
                size_t size = std::stoul(headers.substr(length + 15));
                if (body.size() >= size) return body.substr(0, size);
            } else if (headers.find("chunked") != std::string::npos) {
                std::string out;
                size_t at = 0;
                for (;;) {
                    size_t lineEnd = body.find("\r\n", at);
                    if (lineEnd == std::string::npos) break;
                    // A chunk is a hexadecimal size line, the data and a line break. For
                    // "5\r\nhello\r\n0\r\n", lineEnd is 1, the data starts at 3 and the next chunk
                    // at 1 + 2 + 5 + 2 = 10, where size 0 ends the body.
                    size_t size = std::stoul(body.substr(at, lineEnd - at), nullptr, 16);
                    if (size == 0) return out;
                    // The chunk or its closing line break has not fully arrived: read more and
                    // decode again with a new out.
                    if (body.size() < lineEnd + 2 + size + 2) break;
                    out += body.substr(lineEnd + 2, size);
                    at = lineEnd + 2 + size + 2;
                }
            }
        }
        // The limit covers the whole answer, so data trickling in does not extend it.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("chromedriver: no answer in time");
        pollfd p{fd.get(), POLLIN, 0};
        // A timeout or an interrupted poll goes round again, where the deadline check decides.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[16384];
        ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n <= 0) {
            size_t split2 = answer.find("\r\n\r\n");
            if (split2 == std::string::npos) throw std::runtime_error("chromedriver: no answer");
            return answer.substr(split2 + 4);  // ended by closing
        }
        answer.append(buffer, static_cast<size_t>(n));
    }
}

// EVP_DecodeBlock turns every 4 characters into 3 bytes and counts padding as zero bytes, so these
// are cut off afterwards: "TQ==" gives n = 3, padding 2 and the single byte "M".
std::string decodeBase64(const std::string& text) {
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) throw std::runtime_error("screenshot: no base64");
    size_t padding = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; i--) padding++;
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n) - padding);
}

}  // namespace

// The first executable candidate of each list wins; if there is none, that path stays as
// constructed.
ChromiumInstall ChromiumInstall::find() {
    ChromiumInstall found;
    for (const char* browser : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (executable(browser)) {
            found.browser = browser;
            break;
        }
    for (const char* driver : {"/usr/bin/chromedriver", "/usr/lib/chromium/chromedriver"})
        if (executable(driver)) {
            found.driver = driver;
            break;
        }
    return found;
}

Browser::Browser(const ChromiumInstall& install, const Options& options) : port_(freePort()) {
    std::string pattern = "/tmp/vz-chromium-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real folder name.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    profile_ = pattern;

    const std::string log = profile_ + "/chromedriver.log";
    driver_ = fork();
    if (driver_ < 0) throw std::runtime_error("fork failed");
    if (driver_ == 0) {
        // The driver's output goes to a file in the profile folder, which the message for a failed
        // start quotes.
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(out, 2);
        std::string port = "--port=" + std::to_string(port_);
        execl(install.driver.c_str(), install.driver.c_str(), port.c_str(), nullptr);
        // Reached only if execl failed; _exit keeps the child from running the parent's exit
        // handlers.
        _exit(127);
    }
    // A failed start ends the driver here: no destructor runs for this object.
    try {
        // The driver answers its status once it listens.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Until the driver listens, connect fails and call() throws; that counts as not ready yet,
        // like a status without ready set to true. The deadline is looked at after each failed
        // try.
        for (;;) {
            try {
                if (call("GET", "/status").value("ready", false)) break;
            } catch (const std::exception&) {
            }
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("chromedriver did not start: " + readFile(log));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }

        // Chromium's own data lies below profile_, so stopDriver() removes it along with the log.
        nlohmann::json args = {"--headless=new",
                               "--no-sandbox",
                               "--disable-gpu",
                               "--disable-dev-shm-usage",
                               "--no-first-run",
                               "--user-data-dir=" + profile_ + "/profile",
                               "--window-size=" + std::to_string(options.width) + "," +
                                   std::to_string(options.height)};
        nlohmann::json chrome = {{"binary", install.browser}, {"args", args}};
        // Emulates a touch screen of the given size; at pixel ratio 2, 390 by 844 means 780 by
        // 1688 device pixels.
        if (options.phone) {
            chrome["mobileEmulation"] = {{"deviceMetrics",
                                          {{"width", options.width},
                                           {"height", options.height},
                                           {"pixelRatio", 2},
                                           {"touch", true},
                                           {"mobile", true}}}};
        }
        // The switch sets the browser's own language, the preference the Accept-Language header
        // that a server sees.
        if (!options.language.empty()) {
            chrome["args"].push_back("--lang=" + options.language);
            chrome["prefs"] = {{"intl.accept_languages", options.language}};
        }
        // With the normal strategy, opening a page returns after its load event, so text() can
        // follow open() directly.
        nlohmann::json capabilities = {{"capabilities",
                                        {{"alwaysMatch",
                                          {{"browserName", "chrome"},
                                           {"pageLoadStrategy", "normal"},
                                           {"goog:chromeOptions", chrome}}}}}};
        session_ = call("POST", "/session", capabilities).at("sessionId").get<std::string>();
    } catch (...) {
        stopDriver();
        throw;
    }
}

// The session goes first, while the driver can still close Chromium. Errors are dropped because a
// destructor must not throw.
Browser::~Browser() {
    if (!session_.empty()) {
        try {
            call("DELETE", "/session/" + session_);
        } catch (const std::exception&) {
        }
    }
    stopDriver();
}

// Waiting reaps the child and makes sure it has ended before its folder is removed. Setting
// driver_ to -1 keeps a second call from signalling a pid that may belong to another process by
// then.
void Browser::stopDriver() {
    if (driver_ > 0) {
        kill(driver_, SIGTERM);
        int status;
        waitpid(driver_, &status, 0);
        driver_ = -1;
    }
    removeTree(profile_);
}

nlohmann::json Browser::call(const std::string& method, const std::string& path,
                             const nlohmann::json& body) {
    std::string payload = body.is_null() ? "" : body.dump();
    // WebDriver expects a JSON object with every POST, even for commands without parameters such
    // as clear and click.
    if (method == "POST" && payload.empty()) payload = "{}";
    std::string request =
        method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    // Only a POST announces a length, so the other methods must be called without a body. The size
    // counts bytes, which fits because dump() returns UTF-8.
    if (method == "POST")
        request +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) +
            "\r\n";
    request += "\r\n" + payload;

    std::string text = exchange(port_, request, 120);
    nlohmann::json reply = nlohmann::json::parse(text);
    // Answers come wrapped in "value". The reference points into reply, but returning it by value
    // makes a copy that outlives reply.
    const nlohmann::json& value = reply["value"];
    // An object with an error key counts as a failure, including one that a page script returns.
    if (value.is_object() && value.contains("error"))
        throw std::runtime_error(method + " " + path + ": " + value.value("error", "") + ": " +
                                 value.value("message", ""));
    return value;
}

void Browser::open(const std::string& url) {
    call("POST", "/session/" + session_ + "/url", {{"url", url}});
}

// body is the inside of a function: without a return statement the result is null, and
// get<std::string>() on that throws.
nlohmann::json Browser::script(const std::string& body) {
    return call("POST", "/session/" + session_ + "/execute/sync",
                {{"script", body}, {"args", nlohmann::json::array()}});
}

// innerText gives the text as rendered, without hidden elements; a document with no body gives an
// empty string.
std::string Browser::text() {
    return script("return document.body ? document.body.innerText : '';").get<std::string>();
}

std::string Browser::title() {
    return call("GET", "/session/" + session_ + "/title").get<std::string>();
}

// Returns the reference of the first match; without a match the driver answers with an error and
// call() throws. The reference holds for the current page only, so look elements up again after
// open().
std::string Browser::element(const std::string& css) {
    nlohmann::json found = call("POST", "/session/" + session_ + "/element",
                                {{"using", "css selector"}, {"value", css}});
    return found.at(kElementKey).get<std::string>();
}

void Browser::clear(const std::string& element) {
    call("POST", "/session/" + session_ + "/element/" + element + "/clear");
}

// Sends key strokes that add to the field's content; call clear() first to replace it.
void Browser::type(const std::string& element, const std::string& text) {
    call("POST", "/session/" + session_ + "/element/" + element + "/value", {{"text", text}});
}

void Browser::click(const std::string& element) {
    call("POST", "/session/" + session_ + "/element/" + element + "/click");
}

void Browser::screenshot(const std::string& path) {
    std::string png = decodeBase64(call("GET", "/session/" + session_ + "/screenshot"));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << png;
    // Catches a failed open too, as writing to an unopened stream leaves it in a failed state.
    if (!out) throw std::runtime_error("cannot write " + path);
}
