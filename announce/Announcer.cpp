#include "announce/Announcer.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include "log/Log.h"

namespace {

void note(int level, const std::string& text) {
    Log::the().log(level, text.c_str());
}

}  // namespace

// Design notes. Every callback below runs on Avahi's poll thread, which also owns every
// member after the constructor started it; the destructor takes the poll's lock before it
// stops the thread and frees the client.
//
// Client states: CONNECTING (no daemon yet: log once, wait), S_REGISTERING / S_COLLISION
// (the daemon's host name is being settled: withdraw the group, register again when
// RUNNING), S_RUNNING (register), FAILURE (the daemon went away: free the client and make a
// new NO_FAIL client, which waits for the daemon to come back).
//
// Group states: ESTABLISHED (log once per registration), COLLISION (take the alternative
// name and register again), FAILURE (log; the next refresh tries again).
struct Announcer::Impl {
    Source source;
    int refreshMs;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    AvahiTimeout* timer = nullptr;
    bool started = false;
    bool missingDaemonLogged = false;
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

    void newClient() {
        int error = 0;
        client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, onClient,
                                  this, &error);
        if (!client)
            note(1,
                 std::string("Announcer: cannot make an Avahi client: ") + avahi_strerror(error));
    }

    void clientState(AvahiClient* c, AvahiClientState state) {
        client = c;  // the first call may come before avahi_client_new returns
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                missingDaemonLogged = false;
                current = source();
                registerService();
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                if (group) avahi_entry_group_reset(group);
                break;
            case AVAHI_CLIENT_CONNECTING:
                if (!missingDaemonLogged)
                    note(4,
                         "Announcer: no Avahi daemon, the service is not announced "
                         "(it will be when the daemon starts)");
                missingDaemonLogged = true;
                break;
            case AVAHI_CLIENT_FAILURE:
                if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
                    // The group belongs to the client and goes with it.
                    group = nullptr;
                    avahi_client_free(c);
                    client = nullptr;
                    newClient();
                } else {
                    note(1, std::string("Announcer: Avahi client failed: ") +
                                avahi_strerror(avahi_client_errno(c)));
                }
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
        if (client && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING) {
            Announcement next = source();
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
