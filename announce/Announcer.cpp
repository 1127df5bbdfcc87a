#include "announce/Announcer.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <exception>

#include "log/Log.h"

namespace {

void note(int level, const std::string& text) {
    Log::the().log(level, text.c_str());
}

}  // namespace

// Design notes. Every callback below runs on Avahi's poll thread, which owns every member
// once the constructor has started it; the destructor stops the thread before it frees the
// client.
//
// Client states: none (no system bus: avahi_client_new failed; log once, the refresh timer
// tries again), CONNECTING (a bus but no daemon: log once, the client waits for it),
// S_REGISTERING / S_COLLISION (the daemon's host name is being settled: withdraw the group,
// register again when RUNNING), S_RUNNING (register), FAILURE (the daemon or the bus went
// away: free the client and make a new one, which waits for the daemon to come back).
//
// Group states: ESTABLISHED (log once per registration), COLLISION (take the alternative
// name and register again), FAILURE (log; the next change registers again).
struct Announcer::Impl {
    Source source;
    int refreshMs;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    AvahiTimeout* timer = nullptr;
    bool started = false;
    bool missingDaemonLogged = false;
    bool creating = false;   // inside avahi_client_new
    Announcement current;    // what the group holds (or is about to)
    std::string takenName;   // the name in use after collisions; "" = current.name
    std::string wantedName;  // the source's name when takenName was chosen

    static void onClient(AvahiClient* c, AvahiClientState state, void* self) {
        static_cast<Impl*>(self)->clientState(c, state);
    }
    static void onGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
        static_cast<Impl*>(self)->groupState(g, state);
    }
    static void onTimer(AvahiTimeout*, void* self) { static_cast<Impl*>(self)->refresh(); }

    // Without a system bus (or a daemon it can start) avahi_client_new fails even with
    // AVAHI_CLIENT_NO_FAIL; the refresh timer then tries again.
    void newClient() {
        int error = 0;
        creating = true;
        client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, onClient,
                                  this, &error);
        creating = false;
        if (!client || avahi_client_get_state(client) == AVAHI_CLIENT_CONNECTING)
            missingDaemon(client ? "" : avahi_strerror(error));
    }

    // The source's announcement; the last one where it fails (an item missing after a failed
    // reload): nothing may escape into Avahi's thread.
    Announcement fresh(const Announcement& last) {
        try {
            return source();
        } catch (const std::exception& e) {
            note(2, std::string("Announcer: ") + e.what());
            return last;
        }
    }

    void missingDaemon(const std::string& why) {
        if (missingDaemonLogged) return;
        missingDaemonLogged = true;
        note(4, "Announcer: no Avahi daemon, the service is not announced" +
                    (why.empty() ? std::string() : " (" + why + ")") +
                    "; it will be once the daemon runs");
    }

    void clientState(AvahiClient* c, AvahiClientState state) {
        // A failure inside avahi_client_new is reported by its result: it frees c itself.
        if (creating && state == AVAHI_CLIENT_FAILURE) return;
        client = c;  // the first call may come before avahi_client_new returns
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                missingDaemonLogged = false;
                current = fresh(current);
                registerService();
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                if (group) avahi_entry_group_reset(group);
                break;
            case AVAHI_CLIENT_CONNECTING:
                missingDaemon("");
                break;
            case AVAHI_CLIENT_FAILURE:
                // The daemon or the bus went away. The group belongs to the client and goes
                // with it; a new client waits for the daemon to come back.
                if (avahi_client_errno(c) != AVAHI_ERR_DISCONNECTED)
                    note(2, std::string("Announcer: Avahi client failed: ") +
                                avahi_strerror(avahi_client_errno(c)));
                group = nullptr;
                avahi_client_free(c);
                client = nullptr;
                newClient();
                break;
        }
    }

    void groupState(AvahiEntryGroup* g, AvahiEntryGroupState state) {
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                note(3, "Announcer: announced as \"" + nameInUse() + "\" (" +
                            Announcement::kServiceType + " port " + std::to_string(current.port) +
                            ")");
                break;
            case AVAHI_ENTRY_GROUP_COLLISION: {
                char* other = avahi_alternative_service_name(nameInUse().c_str());
                note(2, "Announcer: the name \"" + nameInUse() +
                            "\" is taken on the network, now \"" + other + "\"");
                takenName = other;
                wantedName = current.name;
                avahi_free(other);
                registerService();
                break;
            }
            case AVAHI_ENTRY_GROUP_FAILURE:
                note(2, std::string("Announcer: the announcement failed: ") +
                            avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
                break;
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING:
                break;
        }
    }

    std::string nameInUse() const {
        return !takenName.empty() && wantedName == current.name ? takenName : current.name;
    }

    AvahiStringList* txtList() const {
        AvahiStringList* list = nullptr;
        // avahi_string_list_add prepends: add the last first to keep the order.
        for (auto it = current.txt.rbegin(); it != current.txt.rend(); ++it)
            list = avahi_string_list_add(list, it->c_str());
        return list;
    }

    void registerService() {
        if (!client || avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING) return;
        if (!group) group = avahi_entry_group_new(client, onGroup, this);
        if (!group) {
            note(2, std::string("Announcer: cannot make an entry group: ") +
                        avahi_strerror(avahi_client_errno(client)));
            return;
        }
        avahi_entry_group_reset(group);
        AvahiStringList* txt = txtList();
        int rc = avahi_entry_group_add_service_strlst(
            group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
            nameInUse().c_str(), Announcement::kServiceType, nullptr, nullptr,
            static_cast<uint16_t>(current.port), txt);
        avahi_string_list_free(txt);
        if (rc == AVAHI_OK) rc = avahi_entry_group_commit(group);
        if (rc != AVAHI_OK)
            note(2, std::string("Announcer: cannot announce the service: ") + avahi_strerror(rc));
    }

    void updateTxt() {
        if (!group || avahi_entry_group_is_empty(group)) return registerService();
        AvahiStringList* txt = txtList();
        int rc = avahi_entry_group_update_service_txt_strlst(
            group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
            nameInUse().c_str(), Announcement::kServiceType, nullptr, txt);
        avahi_string_list_free(txt);
        if (rc != AVAHI_OK) {
            note(2, std::string("Announcer: cannot update the TXT records: ") + avahi_strerror(rc));
            registerService();
        } else {
            note(4, "Announcer: TXT records updated");
        }
    }

    void refresh() {
        if (!client) newClient();
        if (client && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING) {
            Announcement next = fresh(current);
            if (next.name != current.name || next.port != current.port) {
                current = std::move(next);
                registerService();
            } else if (next.txt != current.txt) {
                current = std::move(next);
                updateTxt();
            }
        }
        timeval due{};
        avahi_elapse_time(&due, static_cast<unsigned>(refreshMs), 0);
        avahi_threaded_poll_get(poll)->timeout_update(timer, &due);
    }
};

Announcer::Announcer(Source source, int refreshMs) : impl_(std::make_unique<Impl>()) {
    impl_->source = std::move(source);
    impl_->refreshMs = refreshMs > 0 ? refreshMs : 5000;
    impl_->poll = avahi_threaded_poll_new();
    if (!impl_->poll) {
        note(1, "Announcer: cannot make Avahi's poll");
        return;
    }
    impl_->newClient();
    timeval due{};
    avahi_elapse_time(&due, static_cast<unsigned>(impl_->refreshMs), 0);
    impl_->timer =
        avahi_threaded_poll_get(impl_->poll)
            ->timeout_new(avahi_threaded_poll_get(impl_->poll), &due, Impl::onTimer, impl_.get());
    if (avahi_threaded_poll_start(impl_->poll) < 0) {
        note(1, "Announcer: cannot start Avahi's poll thread");
        return;
    }
    impl_->started = true;
}

Announcer::~Announcer() {
    if (!impl_->poll) return;
    if (impl_->started) avahi_threaded_poll_stop(impl_->poll);
    // The thread has ended: nothing else touches the client now.
    if (impl_->timer) avahi_threaded_poll_get(impl_->poll)->timeout_free(impl_->timer);
    if (impl_->client) avahi_client_free(impl_->client);  // frees the group too
    avahi_threaded_poll_free(impl_->poll);
}

bool Announcer::running() const {
    return impl_->started;
}
