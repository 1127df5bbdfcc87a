// The spool store behind the command session's spool seam (protocol/SessionHooks.h).
//
// installSpoolServices(store) makes store the SpoolServices of every command session:
// the sessions handed out are the store's own Session objects, a connection waits for a
// free session place with the command session's queue wait (rank hints, and the cancel
// check on the client's line), and listings read the playing times of audio files from
// their headers.
//
// The store must outlive every command session (the service's store is never
// destroyed). Installing is not synchronised with running sessions: call it during the
// server-wide start-up, before the first connection is accepted. The installed object
// holds nothing but the store reference; its operations may be called from any
// connection thread at once (the store does its own locking, and each session is used
// by one thread at a time).
#pragma once

#include <memory>

#include "protocol/SessionHooks.h"

class Store;

// The services over store; the caller owns them and keeps store alive as long.
std::unique_ptr<SpoolServices> makeStoreServices(Store& store);

// Installs services over store for the rest of the process; call it once.
void installSpoolServices(Store& store);
