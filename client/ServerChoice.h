// How quillburn picks a server among several (--server auto, or a comma-separated list): the
// one that can start the job soonest. First the servers with a free writer for the job's
// medium, then the shortest queue (jobs waiting and running on all writers), ties broken by
// the lowest spool use; servers whose status could not be read come last, in the given order.
//
// The state of a server is read from its "/status.json" (status/Status.h); parseStatus turns
// that document into a ServerState. Plain values and functions, no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct WriterState {
    std::string state;        // "free", "writing", ...
    std::string description;  // the kinds it writes: "CD-R, CD-RW, DVD-R, ..." or "-"
};

struct ServerState {
    std::string address;  // HOST:PORT as quillburn connects to it
    std::string name;     // the announced name, or the address
    bool tls = false;     // announced "tls=1"
    bool known = false;   // the status was read
    std::string problem;  // why not
    std::vector<WriterState> writers;
    int queued = 0;       // jobs in all writers' lines, running ones included
    int64_t spoolKB = 0;  // spool use

    // Writers that could take a job on medium now ("" = any medium): free, and writing DVDs
    // for a medium whose name starts with "DVD", CDs otherwise.
    int freeWritersFor(const std::string& medium) const;
};

// Fills writers, queued and spoolKB from a status document and sets known; on a document
// that is not one (not JSON, members missing) sets problem and leaves known false.
void parseStatus(const std::string& document, ServerState& server);

// The servers in the order to try them for a job on medium ("" = any).
std::vector<ServerState> orderForJob(std::vector<ServerState> servers, const std::string& medium);

// Why the first server of an order was chosen, for the user: "a free DVD writer",
// "the shortest queue (2 jobs)", ...
std::string choiceReason(const ServerState& chosen, const std::string& medium);
