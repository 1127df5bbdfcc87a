/*
 * Finds servers on the local network through Avahi and asks each one for its status over plain
 * HTTP. browseServices runs a simple poll whose callbacks share one Browse: onBrowse starts a
 * resolver for each new announcement, and onResolved turns its answer into a FoundService.
 * surveyServers takes such a list and gets one ServerState per service through fetchHttp, which
 * opens its socket with connectWithin. A time limit becomes a deadline on the steady clock, and
 * msLeft tells the waits what remains of it.
 */
#include "client/Discovery.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "client/Connect.h"

namespace {

using Clock = std::chrono::steady_clock;

// Zero once the deadline has passed, not a negative number, which poll would take as a wait
// without end. Parts of a millisecond are cut off, so 0.4 ms left also gives 0.
int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// What the Avahi callbacks and the loop in browseServices share. The callbacks get its address as
// their user pointer, so it must stay in place until the client is freed.
struct Browse {
    AvahiSimplePoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiServiceBrowser* browser = nullptr;
    int pendingResolvers = 0;
    bool allForNow = false;
    std::string failure;
    std::map<std::string, FoundService> found;
    std::map<std::string, bool> foundIPv4;

    ~Browse() {
        // Freeing the client frees its browser and resolvers.
        if (client) avahi_client_free(client);
        if (poll) avahi_simple_poll_free(poll);
    }
};

void onClient(AvahiClient* c, AvahiClientState state, void* self) {
    auto* b = static_cast<Browse*>(self);
    if (state == AVAHI_CLIENT_FAILURE) {
        // Uses c, not the client in Browse: Avahi may call this before avahi_client_new has
        // returned, when that field is still null. The poll is already set by then.
        b->failure = avahi_strerror(avahi_client_errno(c));
        avahi_simple_poll_quit(b->poll);
    }
}

void onResolved(AvahiServiceResolver* r, AvahiIfIndex interface, AvahiProtocol protocol,
                AvahiResolverEvent event, const char* name, const char*, const char*, const char*,
                const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                AvahiLookupResultFlags, void* self) {
    auto* b = static_cast<Browse*>(self);
    // Counted down for a failed answer too, or the loop would wait for it until the deadline.
    b->pendingResolvers--;
    if (event == AVAHI_RESOLVER_FOUND && address) {
        const bool ipv4 = address->proto == AVAHI_PROTO_INET;
        auto known = b->foundIPv4.find(name);
        // One name can be resolved several times, over several interfaces and protocols. The first
        // address is kept, and only an IPv4 one replaces an IPv6 one: IPv6, IPv4, IPv6 in that
        // order ends with the IPv4 address.
        if (known == b->foundIPv4.end() || (ipv4 && !known->second)) {
            char text[AVAHI_ADDRESS_STR_MAX] = {};
            avahi_address_snprint(text, sizeof text, address);
            std::string host = text;
            if (!ipv4) {
                // A link-local address needs its interface.
                char ifname[IF_NAMESIZE] = {};
                if (host.rfind("fe80", 0) == 0 &&
                    if_indextoname(static_cast<unsigned>(interface), ifname))
                    host += std::string("%") + ifname;
                // The brackets keep the colons of the address apart from the one before the port,
                // as in "[fe80::1%eth0]:12411".
                host = "[" + host + "]";
            }
            FoundService s;
            s.name = name;
            s.address = host + ":" + std::to_string(port);
            for (AvahiStringList* item = txt; item; item = avahi_string_list_get_next(item)) {
                std::string entry(reinterpret_cast<const char*>(avahi_string_list_get_text(item)),
                                  avahi_string_list_get_size(item));
                size_t eq = entry.find('=');
                // "tls=1" has eq 3 and gives key "tls" with value "1". An entry without "=" has eq
                // npos, so the whole entry is the key and the value is empty.
                s.txt[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
            }
            b->found[name] = std::move(s);
            b->foundIPv4[name] = ipv4;
        }
    }
    (void)protocol;
    // Frees the resolver on success and failure alike; this ends its callbacks, so each one lowers
    // the count once.
    avahi_service_resolver_free(r);
}

void onBrowse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
              AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
              AvahiLookupResultFlags, void* self) {
    auto* b = static_cast<Browse*>(self);
    switch (event) {
        case AVAHI_BROWSER_NEW:
            // A null result must not be counted, since no onResolved call would follow to lower
            // the count.
            if (avahi_service_resolver_new(b->client, interface, protocol, name, type, domain,
                                           AVAHI_PROTO_UNSPEC, static_cast<AvahiLookupFlags>(0),
                                           onResolved, b))
                b->pendingResolvers++;
            break;
        case AVAHI_BROWSER_ALL_FOR_NOW:
            b->allForNow = true;
            break;
        case AVAHI_BROWSER_FAILURE:
            b->failure = avahi_strerror(avahi_client_errno(b->client));
            avahi_simple_poll_quit(b->poll);
            break;
        case AVAHI_BROWSER_REMOVE:
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            break;
    }
}

// A connected TCP socket to HOST:PORT within the deadline, or -1 with why.
int connectWithin(const ServerAddress& address, Clock::time_point deadline, std::string& why) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string port = std::to_string(address.port);
    if (int rc = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &list); rc != 0) {
        why = gai_strerror(rc);
        return -1;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, freeaddrinfo);
    why = "no address";
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        // Non-blocking, so that connect returns at once and the wait happens in poll, where the
        // deadline holds.
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
        if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, msLeft(deadline)) == 1) {
                int error = 0;
                socklen_t len = sizeof error;
                // A socket becomes writable when the connection fails as well; SO_ERROR tells the
                // two apart.
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
                if (error == 0) return fd;
                why = strerror(error);
            } else {
                why = "no answer in time";
            }
        } else {
            why = strerror(errno);
        }
        // This address did not work: its socket is closed before the next one is tried, and why
        // keeps the latest reason. All addresses share the one deadline.
        close(fd);
    }
    return -1;
}

}  // namespace

std::vector<FoundService> browseServices(int timeoutMs) {
    Browse b;
    b.poll = avahi_simple_poll_new();
    if (!b.poll) throw DiscoveryError("cannot make Avahi's poll");
    int error = 0;
    b.client = avahi_client_new(avahi_simple_poll_get(b.poll), static_cast<AvahiClientFlags>(0),
                                onClient, &b, &error);
    if (!b.client)
        throw DiscoveryError(std::string("cannot browse the network: ") + avahi_strerror(error) +
                             " (is avahi-daemon running?)");
    b.browser =
        avahi_service_browser_new(b.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, "_vizurarod._tcp",
                                  nullptr, static_cast<AvahiLookupFlags>(0), onBrowse, &b);
    if (!b.browser)
        throw DiscoveryError(std::string("cannot browse the network: ") +
                             avahi_strerror(avahi_client_errno(b.client)));
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Ends early only when the daemon has reported all it knows, no resolver is pending and
    // something was found. With nothing found it goes on to the deadline, so a late announcement
    // still counts.
    while (b.failure.empty() && !(b.allForNow && b.pendingResolvers == 0 && !b.found.empty())) {
        const int left = msLeft(deadline);
        if (left == 0) break;
        if (avahi_simple_poll_iterate(b.poll, left) != 0) break;
    }
    if (!b.failure.empty()) throw DiscoveryError("browsing the network failed: " + b.failure);
    std::vector<FoundService> services;
    for (auto& [name, service] : b.found) services.push_back(std::move(service));
    return services;
}

std::string fetchHttp(const std::string& address, const std::string& path, int timeoutMs) {
    const ServerAddress where = ServerAddress::parse(address);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string why;
    int fd = connectWithin(where, deadline, why);
    if (fd < 0) throw std::runtime_error("cannot connect: " + why);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    // HTTP/1.0 with "Connection: close" asks the server to end its answer by closing, so the
    // reading below goes on to the end of the stream and handles no length or chunks.
    const std::string request =
        "GET " + path + " HTTP/1.0\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
    size_t sent = 0;
    while (sent < request.size()) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, msLeft(deadline)) != 1) throw std::runtime_error("no answer in time");
        // May take only part of the request; the loop sends the rest. MSG_NOSIGNAL turns a closed
        // peer into an error here instead of a SIGPIPE, which by default ends the process.
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            throw std::runtime_error(std::string("cannot send: ") + strerror(errno));
        if (n > 0) sent += static_cast<size_t>(n);
    }
    std::string answer;
    constexpr size_t kMaxAnswer = 16 * 1024 * 1024;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, msLeft(deadline)) != 1) throw std::runtime_error("no answer in time");
        char chunk[16384];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) throw std::runtime_error(std::string("cannot read: ") + strerror(errno));
        if (n == 0) break;
        answer.append(chunk, static_cast<size_t>(n));
        if (answer.size() > kMaxAnswer) throw std::runtime_error("the answer is too long");
    }
    const size_t end = answer.find("\r\n\r\n");
    const std::string statusLine = answer.substr(0, answer.find("\r\n"));
    if (end == std::string::npos || statusLine.rfind("HTTP/1.", 0) != 0)
        throw std::runtime_error("not an HTTP answer");
    // In "HTTP/1.1 200 OK" the code stands at 9 to 11, so the line needs at least 12 characters.
    // "HTTP/1.1 404 Not Found" throws "answered 404 Not Found".
    if (statusLine.size() < 12 || statusLine.compare(9, 3, "200") != 0)
        throw std::runtime_error("answered " +
                                 statusLine.substr(std::min<size_t>(9, statusLine.size())));
    return answer.substr(end + 4);
}

std::vector<ServerState> surveyServers(const std::vector<FoundService>& services, int timeoutMs) {
    std::vector<ServerState> states;
    for (const FoundService& service : services) {
        ServerState state;
        state.address = service.address;
        state.name = service.name.empty() ? service.address : service.name;
        auto tls = service.txt.find("tls");
        state.tls = tls != service.txt.end() && tls->second == "1";
        auto path = service.txt.find("status");
        // Only a path that starts with "/" is taken from the announcement, since it goes straight
        // into the request line.
        const std::string statusPath =
            path != service.txt.end() && !path->second.empty() && path->second[0] == '/'
                ? path->second
                : "/status.json";
        // A failure stays with its service: the reason goes into problem and the loop goes on, so
        // the result has one state per service, in the same order.
        try {
            parseStatus(fetchHttp(service.address, statusPath, timeoutMs), state);
        } catch (const std::exception& e) {
            state.known = false;
            state.problem = e.what();
        }
        states.push_back(std::move(state));
    }
    return states;
}
