/*
 * Turns a textual server address and a set of options into a command connection that is ready for
 * use. connectToServer() connects, checks the certificate against a pin file when no CA file is
 * given, then checks the greeting, sets the protocol level, introduces the local system and user,
 * and logs in if a user is named. The pin file holds one "address sha256:digest" line per entry,
 * and the address text built here is its lookup key.
 */
#include "client/Connect.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/Exception.h"

namespace {

// For commands without which the session cannot go on. The server's own text becomes part of the
// message.
void expectOk(const Reply& reply, const std::string& what) {
    if (!reply.ok) throw ConnectionError(what + ": " + reply.text);
}

}  // namespace

// Accepts "host", "host:port", "[v6]" and "[v6]:port", and throws std::invalid_argument for
// anything it cannot use. "[::1]:2000" gives host "::1" and port 2000. Text with several colons
// and no brackets, such as "fe80::1", is taken as a host alone. Without a port, the default of the
// port member stays.
ServerAddress ServerAddress::parse(const std::string& text) {
    ServerAddress a;
    std::string host = text, port;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) throw std::invalid_argument("bad server address " + text);
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') throw std::invalid_argument("bad server address " + text);
            port = text.substr(close + 2);
        }
    } else if (size_t colon = text.rfind(':');
               colon != std::string::npos && text.find(':') == colon) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (port.empty()) throw std::invalid_argument("bad port in server address " + text);
    }
    if (host.empty()) throw std::invalid_argument("bad server address " + text);
    a.host = host;
    if (!port.empty()) {
        size_t used = 0;
        int n = 0;
        try {
            n = std::stoi(port, &used);
        } catch (const std::exception&) {
            // Reached when there is no number or it does not fit an int. Since port is not empty
            // here, a used of 0 always fails the length check below.
            used = 0;
        }
        // Comparing used with the length rejects trailing characters: for "80x", stoi() reads 80
        // but uses only two of three.
        if (used != port.size() || n < 1 || n > 65535)
            throw std::invalid_argument("bad port in server address " + text);
        a.port = n;
    }
    return a;
}

std::string ServerAddress::text() const {
    // A host containing a colon gets brackets, so that parse() can separate the port again.
    // Changing this format would make existing lines of the pin file unfindable.
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

std::string configDirectory() {
    // Only an absolute path is accepted. A relative or empty value falls through to HOME.
    if (const char* config = getenv("XDG_CONFIG_HOME"); config && *config == '/')
        return std::string(config) + "/quillburn";
    const char* home = getenv("HOME");
    return std::string(home ? home : "/tmp") + "/.config/quillburn";
}

// Returns the digest of the first line whose address matches exactly, without its seven-character
// "sha256:" prefix. A missing file reads as empty and gives "", the same as an unknown address.
std::string knownFingerprint(const std::string& file, const std::string& address) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string host, print;
        if (words >> host >> print && host == address && print.rfind("sha256:", 0) == 0)
            return print.substr(7);
    }
    return "";
}

void addKnownFingerprint(const std::string& file, const std::string& address,
                         const std::string& fingerprint) {
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    // Appending keeps the pins of other servers. As the lookup takes the first match, a second
    // line for an address would have no effect.
    std::ofstream out(file, std::ios::app);
    out << address << " sha256:" << fingerprint << "\n";
    if (!out) throw ConnectionError("cannot write " + file);
}

// The order matters: the certificate is checked before any command is sent, so the password never
// goes to a server whose pin differs. The notice function is called without a null check when a
// new pin is stored, so it must be given for TLS without a CA file.
std::unique_ptr<CommandClient> connectToServer(const ConnectOptions& options,
                                               void (*notice)(const std::string&)) {
    const std::string where = options.address.text();
    std::unique_ptr<CommandClient> client;
    try {
        if (options.tls) {
            CommandClient::TlsOptions tls;
            tls.caFile = options.caFile;
            // Without a CA file the chain is not verified, and the pinned digest below takes its
            // place.
            tls.verifyPeer = !options.caFile.empty();
            client = CommandClient::connectTls(options.address.host, options.address.port, tls,
                                               options.timeoutMs, options.stop);
            // connectTls() also returns a plain connection when the server declines. With TLS
            // requested that is an error here, before the login could go out unencrypted.
            if (!client->tlsActive())
                throw ConnectionError(where + " offers no TLS (" + client->tlsAnswer() + ")");
            if (options.caFile.empty()) {
                const std::string seen = client->peerCertificateSha256();
                const std::string known = knownFingerprint(options.knownHosts, where);
                // First contact: the certificate seen now is stored, and later connections are
                // compared with it.
                if (known.empty()) {
                    addKnownFingerprint(options.knownHosts, where, seen);
                    notice("pinned the certificate of " + where + " (sha256:" + seen + ") in " +
                           options.knownHosts);
                } else if (known != seen) {
                    throw ConnectionError("the certificate of " + where +
                                          " is not the one pinned in " + options.knownHosts +
                                          " (now sha256:" + seen +
                                          "); if the server's "
                                          "certificate was replaced, remove its line there");
                }
            }
        } else {
            client = CommandClient::connect(options.address.host, options.address.port,
                                            options.timeoutMs, options.stop);
        }
        const Reply& greeting = client->greeting();
        if (!greeting.ok)
            throw ConnectionError(where + " refused the connection: " + greeting.text);
        // Sent first because the level decides how the server decodes the arguments of later
        // commands.
        expectOk(client->command("setProtocol " + std::to_string(options.protocolLevel)),
                 "setProtocol");
        utsname system{};
        if (uname(&system) == 0) {
            // The reply is read, which keeps commands and replies in step, but not checked: a
            // refusal here does not end the connection. The same holds for "user" below.
            client->command("system " + CommandClient::encodeArgument(system.sysname) + " " +
                            CommandClient::encodeArgument(system.release));
        }
        passwd* pw = getpwuid(getuid());
        // getpwuid() gives null for a user id without an account entry, as can happen in
        // containers.
        client->command("user " + std::to_string(getuid()) + " " +
                        CommandClient::encodeArgument(pw ? pw->pw_name : "unknown"));
        if (!options.user.empty()) {
            Reply login = client->command("login " + CommandClient::encodeArgument(options.user) +
                                          " " + CommandClient::encodeArgument(options.password));
            // A type of its own lets a caller tell a refused login from a failed connection.
            if (!login.ok)
                throw LoginRefused("login as " + options.user + " refused: " + login.text);
        }
    } catch (const Exception& e) {
        // Interrupted does not derive from Exception, so a stop request passes this handler and
        // reaches the caller unchanged.
        throw ConnectionError(std::string(e.what()));
    }
    return client;
}
