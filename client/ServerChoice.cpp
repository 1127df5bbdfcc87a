/*
 * Turns status documents into ServerState values, ranks those for a medium and words the reason
 * for the winner. parseStatus has to fill a state before orderForJob sees it, since an unparsed
 * one still has known false and sorts last. Ranking and reason both rest on freeWritersFor, so
 * they agree only when given the same medium.
 */
#include "client/ServerChoice.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace {

bool needsDvd(const std::string& medium) {
    return medium.size() >= 3 &&
           (medium.compare(0, 3, "DVD") == 0 || medium.compare(0, 3, "dvd") == 0);
}

bool writes(const WriterState& writer, const std::string& medium) {
    if (writer.description.empty() || writer.description == "-") return false;
    if (medium.empty()) return true;
    // "DVD" does not contain "CD", so a writer described as "DVD-R" alone is no match for a CD
    // job.
    return writer.description.find(needsDvd(medium) ? "DVD" : "CD") != std::string::npos;
}

}  // namespace

int ServerState::freeWritersFor(const std::string& medium) const {
    int n = 0;
    for (const WriterState& writer : writers)
        if (writer.state == "free" && writes(writer, medium)) n++;
    return n;
}

void parseStatus(const std::string& document, ServerState& server) {
    using nlohmann::json;
    // Cleared first and set again only after the last read, so an exception at any point leaves it
    // false.
    server.known = false;
    server.writers.clear();
    server.queued = 0;
    server.spoolKB = 0;
    try {
        const json status = json::parse(document);
        for (const json& w : status.at("writers"))
            server.writers.push_back(
                {w.at("state").get<std::string>(), w.at("description").get<std::string>()});
        for (const json& line : status.at("queues"))
            server.queued += static_cast<int>(line.at("jobs").size());
        const json& spool = status.at("spool");
        // A spool that is present but not an object, such as null, counts as 0 KB and the status
        // stays readable.
        if (spool.is_object()) server.spoolKB = spool.at("usedKB").get<int64_t>();
        server.known = true;
        server.problem.clear();
    } catch (const json::exception&) {
        server.writers.clear();
        server.queued = 0;
        server.problem = "its status is not readable";
    }
}

std::vector<ServerState> orderForJob(std::vector<ServerState> servers, const std::string& medium) {
    std::stable_sort(servers.begin(), servers.end(),
                     [&medium](const ServerState& a, const ServerState& b) {
                         if (a.known != b.known) return a.known;
                         // Two unreadable servers compare as equal, and the stable sort then keeps
                         // their given order.
                         if (!a.known) return false;
                         // Only whether a writer is free counts, not how many: 3 free against 1 is
                         // a tie that queued decides.
                         const bool aFree = a.freeWritersFor(medium) > 0;
                         const bool bFree = b.freeWritersFor(medium) > 0;
                         if (aFree != bFree) return aFree;
                         if (a.queued != b.queued) return a.queued < b.queued;
                         return a.spoolKB < b.spoolKB;
                     });
    return servers;
}

std::string choiceReason(const ServerState& chosen, const std::string& medium) {
    if (!chosen.known) return "its status was not readable (" + chosen.problem + ")";
    if (chosen.freeWritersFor(medium) > 0)
        return std::string("a free ") +
               (medium.empty()     ? ""
                : needsDvd(medium) ? "DVD "
                                   : "CD ") +
               "writer";
    // Whole megabytes, rounded down: 1536 KB shows as 1 MB.
    return "the shortest queue (" + std::to_string(chosen.queued) + " jobs, " +
           std::to_string(chosen.spoolKB / 1024) + " MB in the spool)";
}
