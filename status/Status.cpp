/*
 * Renders the service's state as HTML table rows, an about page, a JSON document and the metrics
 * text. The methods read their sources afresh at each call: configuration, writer slots and
 * queues, spool store and history ring. The table methods return rows without the surrounding
 * table and leave the <i18n> markers in the text. cell() and labelled() do not escape, so texts
 * from outside pass through htmlEscape() first. Without a store its figures show as "?" in the
 * tables and as null in the JSON. writers() and statusJson() both take the first job in a held
 * writer's line as its holder, so changes there concern both.
 */
#include "status/Status.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/String.h"
#include "base/Version.h"
#include "config/Config.h"
#include "protocol/Server.h"
#include "scheduling/WriterQueues.h"
#include "scheduling/WriterSlot.h"
#include "spool/History.h"
#include "spool/Store.h"

namespace {

// The value carries its own quotes, so format strings use it as bgcolor={} without adding more.
constexpr const char* kCellColour = "\"<i18n>colorTableCellBackground</i18n>\"";
constexpr const char* kTD = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
constexpr const char* kEndTD = "</td>";

// text goes in as it is, because callers also pass markup and <i18n> markers.
std::string cell(std::string_view text) {
    return fmt::format("{}{}{}", kTD, text, kEndTD);
}

std::string cell(int64_t number) {
    return fmt::format("{}{}{}", kTD, number, kEndTD);
}

// The size cell of a history row: KB up to 1024 KB, whole MB above.
std::string sizeText(int64_t kb) {
    // 1024 gives "1024 KB" and 1025 gives "1 MB"; the division drops the remainder, so 2047 is
    // still "1 MB".
    return kb <= 1024 ? fmt::format("{} KB", kb) : fmt::format("{} MB", kb / 1024);
}

// The row's own showUser and projectInfo flags decide what is printed here, not the current
// configuration. With projectInfo set, one cell for each entry of row.project follows the result.
std::string historyRowText(const HistoryRow& row) {
    std::string text = cell(row.number) + cell(htmlEscape(row.date)) + cell(htmlEscape(row.time));
    text += fmt::format("<td align=\"center\" bgcolor={}>{}{}", kCellColour,
                        row.showUser ? htmlEscape(row.user) : "<i18n>anonymous</i18n>", kEndTD);
    text += fmt::format("<td align=\"right\" bgcolor={} nowrap=\"nowrap\">{}{}", kCellColour,
                        sizeText(row.sizeKB), kEndTD);
    text += cell(htmlEscape(row.result));
    if (row.projectInfo)
        for (const std::string& project : row.project) text += cell(htmlEscape(project));
    return text;
}

// The activity of a slot as the writers table shows it (the reserved case aside).
const char* activityText(SlotState state) {
    // There is no default branch, so a compiler that checks enum switches can report a state added
    // without a text. The texts from writing to reading end in a blank because writers() appends
    // the medium type to them.
    switch (state) {
        case SlotState::kFree:
            return "<i18n>free</i18n>";
        case SlotState::kReserved:
            return "<i18n>reserved</i18n>";
        case SlotState::kBlanking:
            return "<i18n>blanking CD-RW</i18n>";
        case SlotState::kCreatingImage:
            return "<i18n>creating image</i18n>";
        case SlotState::kWriting:
            return "<i18n>writing</i18n> ";
        case SlotState::kFixating:
            return "<i18n>fixating</i18n> ";
        case SlotState::kVerifying:
            return "<i18n>verifying</i18n> ";
        case SlotState::kReading:
            return "<i18n>reading</i18n> ";
    }
    return "";
}

// The states whose text names the medium.
bool namesMedium(SlotState state) {
    // This range test relies on kWriting being the lowest and kReading the highest of the states
    // that name a medium; a state inserted between them would be included too.
    return state >= SlotState::kWriting && state <= SlotState::kReading;
}

// One program of the about page: a link with the name and its version, or (versionHoldsName) a
// link around a version text that holds the name already.
std::string programRow(std::string_view address, std::string_view name, std::string_view version,
                       bool versionHoldsName) {
    // Only version is escaped. address and name go in as given, so they have to be constants like
    // those used in about(). With the flag false, only the name is inside the link and the version
    // follows it as plain text.
    const std::string link =
        versionHoldsName
            ? fmt::format("<a href=\"{}\">{}</a>", address, htmlEscape(version))
            : fmt::format("<a href=\"{}\">{}</a> {}", address, name, htmlEscape(version));
    return "<tr>" + cell(link) + "</tr>\n";
}

constexpr const char* kCdrdaoSite = "https://cdrdao.sourceforge.net/";
constexpr const char* kCdrkitSite = "https://tracker.debian.org/pkg/cdrkit";
constexpr const char* kCdrtoolsSite = "https://sourceforge.net/projects/cdrtools/";
// The simulated drive tools are ours: their link leads to the service's own pages.
constexpr const char* kMakerSite = "/";
constexpr const char* kDvdRwToolsSite = "http://fy.chalmers.se/~appro/linux/DVD+RW/";
constexpr const char* kMpg123Site = "https://www.mpg123.de/";
constexpr const char* kVorbisToolsSite = "https://xiph.org/vorbis/";
constexpr const char* kSoxSite = "https://sox.sourceforge.net/";

}  // namespace

// metrics_ is built from the members queues_, openConnections_ and clock_, because the parameters
// of those names have been moved from by then. Members are initialised in declaration order, so
// metrics_ has to be declared after these three. jobs and loginFailures are only handed on to
// metrics_.
Status::Status(const Config& config, const HistoryRing& history, const JobCounters& jobs,
               Store* store, Queues queues, std::function<int()> openConnections,
               std::function<int64_t()> loginFailures, Clock clock)
    : config_(config),
      history_(history),
      store_(store),
      queues_(std::move(queues)),
      openConnections_(std::move(openConnections)),
      clock_(std::move(clock)),
      metrics_(config, {jobs, store, queues_, openConnections_, std::move(loginFailures)}, clock_) {
}

// The two lambdas ask Server at each call, so a page shows the counts of the moment and not those
// at construction. config, history and store have to outlive the returned object, which goes on
// reading from them.
Status Status::forService(const Config& config, const History& history, Store& store,
                          Queues queues) {
    return Status(
        config, history.ring(), history.counters(), &store, std::move(queues),
        [] { return Server::openConnectionCount(); }, [] { return Server::loginFailureCount(); });
}

// The seconds left are split up as a UTC time of day, so no time zone offset gets in: a deadline
// 3725 seconds ahead gives "01:02:05", a passed one "00:00:00". The span has to stay under a day,
// as only hours, minutes and seconds are printed.
std::string Status::timeLeft(time_t deadline, time_t now) {
    const time_t left = std::max<time_t>(0, deadline - now);
    struct tm t {};
    gmtime_r(&left, &t);
    return fmt::format("{:02}:{:02}:{:02}", t.tm_hour, t.tm_min, t.tm_sec);
}

// Makes two rows of three cells: the label, the number open now and the limit. Both limits are
// read before any text is made.
String Status::connects() {
    const int maxConnections = config_.getActiveInt("maxOpenConnections");
    const int maxSessions = config_.getActiveInt("maxOpenSessions");
    const std::string open = store_ ? std::to_string(store_->openSessions()) : "?";
    return String("<tr>\n" + cell("<i18n>Connections</i18n>") + cell(openConnections_()) +
                  cell(maxConnections) + "</tr><tr>\n" + cell("<i18n>Projects</i18n>") +
                  cell(open) + cell(maxSessions) + "</tr>\n");
}

String Status::sessions() {
    const bool projectInfo = config_.getActiveBoolean("askForProjectInfo");
    const int length = config_.getActiveInt("historyLength");
    std::string text =
        "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n"
        "<th><i18n>No</i18n></th><th><i18n>Date</i18n></th><th><i18n>Time</i18n></th>"
        "<th><i18n>User</i18n></th><th><i18n>Size</i18n></th><th><i18n>Result</i18n></th>";
    // These four headings have to keep the order of the entries in row.project, which
    // historyRowText() prints by position: initiator, addressee, project, contents.
    if (projectInfo)
        text +=
            "<th><i18n>Initiator</i18n></th><th><i18n>Addressee</i18n></th>"
            "<th><i18n>Project</i18n></th><th><i18n>Contents</i18n></th>";
    text += "\n</tr>\n";
    for (const HistoryRow& row : history_.newest(length))
        text += "<tr>" + historyRowText(row) + "</tr>\n";
    return String(text);
}

// Megabytes are added before the division so that remainders count in the total: 1000 MB before
// the start and 1000 MB since then show 0 GB since the start and 1 GB in all.
String Status::statistics() {
    const HistoryRing::Totals t = history_.totals();
    return String("<tr>" + cell("<i18n>Sessions</i18n>") + cell(t.successesSinceStart) +
                  cell(t.successesSinceStart + t.successesBeforeStart) + "</tr>\n" + "<tr>" +
                  cell("<i18n>GB written</i18n>") + cell(t.mbSinceStart / 1024) +
                  cell((t.mbBeforeStart + t.mbSinceStart) / 1024) + "</tr>\n");
}

// The used and maximum sizes come in KB and are cut to whole MB, so 1536 KB shows as 1.
// maxMBytesPerSession() is in MB already and is not divided.
String Status::store() {
    std::string projects = "?", perProject = "?", used = "?";
    if (store_) {
        projects = std::to_string(store_->sessionsTotal());
        perProject = std::to_string(store_->maxMBytesPerSession());
        used = std::to_string(store_->sizeInKBytes() / 1024);
    }
    const std::string total = store_ ? std::to_string(store_->maxSizeInKBytes() / 1024) : "?";
    return String("<tr>" + cell(projects + " <i18n>projects</i18n>") +
                  cell(perProject + " <i18n>MB</i18n> <i18n>per project</i18n>") + "</tr><tr>" +
                  cell(used + " <i18n>MB</i18n>") + cell(total + " <i18n>MB</i18n>") + "</tr>\n");
}

// A cell of the writers table with the heading a phone shows beside it, where the rows
// stand as blocks (default.css).
std::string labelled(std::string_view heading, std::string_view text) {
    // text may hold markup and is not escaped here; heading is placed inside an attribute, so it
    // has to be a plain word.
    return fmt::format("<td data-label=\"<i18n>{}</i18n>\" bgcolor={}>{}{}", heading, kCellColour,
                       text, kEndTD);
}

std::string progressText(int percent) {
    // The bar and both numbers use the clamped value: -5 shows as 0 and 130 as 100. The text
    // inside the element is what a browser without progress bars displays; the percentage behind
    // it is for all the others.
    const int shown = std::clamp(percent, 0, 100);
    return fmt::format("<progress max=\"100\" value=\"{}\">{}%</progress> {}%", shown, shown,
                       shown);
}

String Status::writers() {
    const bool showUsers = config_.getActiveBoolean("showUsers");
    const time_t now = clock_();
    // One set of queues serves all rows and stays alive through the shared pointer, even when a
    // reload replaces it during the loop.
    const std::shared_ptr<const WriterQueues> queues = queues_();
    std::string text;
    // The second bound keeps i within the slots if writersFound is larger than their number.
    for (int i = 0; i < config_.writersFound && i < WriterSlot::kSlots; i++) {
        const Device& device = config_.writers[i];
        const WriterSlot::View slot = WriterSlot::at(i).view();
        // A local list, as the holder is erased from it below. It is read apart from the slot, so
        // a held writer with an empty line has to be handled too.
        std::vector<int32_t> line = queues->idsOf(i);
        const bool held = slot.state != SlotState::kFree;

        std::string job = activityText(slot.state);
        if (namesMedium(slot.state)) job += htmlEscape(slot.mediumType.view());
        // The job that holds the writer stands first in its line for the whole job.
        std::string holder = "&nbsp;";
        if (held) {
            holder.clear();
            if (!line.empty()) {
                holder = fmt::format("<i18n>job</i18n> {}", line.front());
                line.erase(line.begin());
            }
            // After a job number the text goes on with "by" and user@host; without a number it is
            // user@host alone. If neither part applies, the cell gets its blank back.
            if (showUsers && !(slot.user.isEmpty() && slot.host.isEmpty()))
                holder += (holder.empty() ? "" : " <i18n>by</i18n> ") +
                          htmlEscape(slot.user.view()) + "@" + htmlEscape(slot.host.view());
            if (holder.empty()) holder = "&nbsp;";
        }
        std::string progress = "&nbsp;";
        // A reserved slot counts down to its deadline and has no bar. The other held states show
        // secondPercent as their progress.
        if (slot.state == SlotState::kReserved)
            progress = "<i18n>waits for a medium</i18n>, " + timeLeft(slot.deadline, now) +
                       " <i18n>left</i18n>";
        else if (held)
            progress = progressText(slot.secondPercent);
        // percent is the buffer level, not the progress. It is shown only while writing and only
        // when the buffer is not full.
        if (slot.state == SlotState::kWriting && slot.percent < 100)
            progress += fmt::format(", <i18n>buffer</i18n> {}%", slot.percent);
        std::string waiting = "&nbsp;";
        if (!line.empty()) {
            waiting.clear();
            for (int32_t id : line)
                waiting += fmt::format("{}<i18n>job</i18n> {}", waiting.empty() ? "" : ", ", id);
        }
        // Two failed writes in a row: orders go to the other writers first.
        if (slot.suspect) job += " (suspect)";
        // job, holder, progress and waiting already consist of markup and escaped text, so
        // escaping them again here would make the tags visible. Only the device texts still need
        // it.
        text += "<tr>" + labelled("No", std::to_string(device.no)) +
                labelled("Writer", htmlEscape(device.identification.view())) +
                labelled("Description", htmlEscape(device.description.view())) +
                labelled("State", job) + labelled("Held by", holder) +
                labelled("Progress", progress) + labelled("Waiting", waiting) + "</tr>\n";
    }
    return String(text);
}

String Status::about() {
    const Config& c = config_;
    std::string page =
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
        "\"http://www.w3.org/TR/html4/loose.dtd\">\n"
        "<html>\n<head>\n<title>VIZurarod - <i18n>About</i18n></title>\n</head>\n\n<body>\n"
        "<table width=\"100%\">\n<tr><td height=\"100\" valign=\"middle\">\n"
        "<h2 align=\"center\">" VZ_PRODUCT_LINE
        "</h2>\n"
        "<h3 align=\"center\">Network CD/DVD writing server by the VIZurarod developers</h3>\n"
        "</td></tr>\n"
        "<tr><td align=\"center\">This product includes software developed by the OpenSSL "
        "Project for use in the OpenSSL Toolkit (<a "
        "href=\"https://www.openssl.org/\">https://www.openssl.org/</a>)</td></tr>\n"
        "<tr><td align=\"center\">This product includes cryptographic software written by Eric "
        "Young (eay@cryptsoft.com)</td></tr>\n"
        "</table>\n\n"
        "<table align=\"center\" border=\"1\" cellpadding=\"4\" bordercolor="
        "\"<i18n>colorTableGrid</i18n>\">\n"
        "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\"><th><i18n>Translation</i18n>"
        "</th></tr>\n"
        "<tr>" +
        cell("<i18n>Translator(s)</i18n>") +
        "</tr>\n</table>\n<br>\n\n"
        "<table align=\"center\" border=\"1\" cellpadding=\"4\" bordercolor="
        "\"<i18n>colorTableGrid</i18n>\">\n"
        "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\"><th><i18n>The local</i18n> "
        "VIZurarod <i18n>uses</i18n></th></tr>\n";
    // An empty version text leaves the program out of the table. cdrecord and mkisofs have no such
    // test and get a row in any case.
    if (!c.cdrdaoVersion.isEmpty())
        page += programRow(kCdrdaoSite, "cdrdao", c.cdrdaoVersion.view(), false);
    // "odim" matches wodim with a small or a capital W and is tested first, so it wins over
    // "dummy" if a text holds both. Whatever matches neither links to cdrtools.
    const char* cdrecordSite = c.cdrecordVersion.contains("odim")    ? kCdrkitSite
                               : c.cdrecordVersion.contains("dummy") ? kMakerSite
                                                                     : kCdrtoolsSite;
    // The version text is passed as the link itself, so the name "cdrecord" is not printed from
    // here.
    page += programRow(cdrecordSite, "cdrecord", c.cdrecordVersion.view(), true);
    if (!c.growisofsVersion.isEmpty())
        page += programRow(kDvdRwToolsSite, "dvd+rw-tools", c.growisofsVersion.view(), false);
    if (!c.mpg123Version.isEmpty())
        page += programRow(kMpg123Site, "mpg123", c.mpg123Version.view(), false);
    if (!c.ogg123Version.isEmpty())
        page += programRow(kVorbisToolsSite, "ogg123", c.ogg123Version.view(), false);
    if (!c.soxVersion.isEmpty()) page += programRow(kSoxSite, "sox", c.soxVersion.view(), false);
    const char* mkisofsSite =
        c.mkisofsVersion.contains("genisoimage") ? kCdrkitSite : kCdrtoolsSite;
    page += programRow(mkisofsSite, "mkisofs", c.mkisofsVersion.view(), true);
    page += "</table>\n</body>\n</html>\n";
    return String(page);
}

String Status::metrics() {
    return String(metrics_.text());
}

// Gives the data behind the tables as one object. The texts go in without HTML escaping, since
// dump() applies JSON quoting only; a page that displays them has to escape them itself.
String Status::statusJson() {
    using nlohmann::json;
    const bool showUsers = config_.getActiveBoolean("showUsers");
    const time_t now = clock_();
    const std::shared_ptr<const WriterQueues> queues = queues_();

    json writers = json::array(), lines = json::array();
    for (int i = 0; i < config_.writersFound && i < WriterSlot::kSlots; i++) {
        const Device& device = config_.writers[i];
        const WriterSlot::View slot = WriterSlot::at(i).view();
        const std::vector<int32_t> waiting = queues->idsOf(i);
        // The last four keys start as null so that they are present for a free writer too; the
        // block below fills them for a held one.
        json writer = {{"index", i},
                       {"no", device.no},
                       {"identification", device.identification.str()},
                       {"description", device.description.str()},
                       {"state", WriterSlot::stateName(slot.state)},
                       {"stateCode", static_cast<int>(slot.state)},
                       {"suspect", slot.suspect},
                       {"medium", nullptr},
                       {"job", nullptr},
                       {"progress", nullptr},
                       {"buffer", nullptr}};
        if (slot.state != SlotState::kFree) {
            writer["medium"] = slot.mediumType.str();
            // The keys id, user and host are left out, not set to null: id when the line is empty,
            // the other two when showUsers is off.
            json job = {{"since", slot.startTime}};
            // The job keeps its identifier first in its writer's line while it runs.
            if (!waiting.empty()) job["id"] = waiting.front();
            if (showUsers) {
                job["user"] = slot.user.str();
                job["host"] = slot.host.str();
            }
            // A reserved slot gets its deadline and keeps progress and buffer at null. Other held
            // states get both percentages as the slot has them, without the clamping of
            // progressText().
            if (slot.state == SlotState::kReserved) {
                job["deadline"] = slot.deadline;
                job["secondsLeft"] = std::max<time_t>(0, slot.deadline - now);
            } else {
                writer["progress"] = slot.secondPercent;
                writer["buffer"] = slot.percent;
            }
            writer["job"] = std::move(job);
        }
        writers.push_back(std::move(writer));
        // The whole line goes out, the holder included: with 7 running and 9 and 12 behind it,
        // jobs is [7, 9, 12], while the HTML table lists only 9 and 12 as waiting.
        lines.push_back({{"writer", i}, {"jobs", waiting}});
    }

    const int maxOpenSessions = config_.getActiveInt("maxOpenSessions");
    json sessions = {{"open", nullptr}, {"max", maxOpenSessions}, {"waiting", nullptr}};
    json spool = nullptr;
    if (store_) {
        const int holdingOrWaiting = store_->waitingLine().size();
        sessions["open"] = store_->openSessions();
        // The length of the line was taken before the open sessions are counted. A session that
        // joins and opens in between could push the difference below 0, hence the max.
        sessions["waiting"] = std::max(0, holdingOrWaiting - store_->openSessions());
        spool = {{"projects", store_->sessionsTotal()},
                 {"usedKB", store_->sizeInKBytes()},
                 {"usedMB", store_->sizeInKBytes() / 1024},
                 {"maxMB", store_->maxSizeInKBytes() / 1024},
                 {"maxMBPerProject", store_->maxMBytesPerSession()}};
    }

    const HistoryRing::Totals t = history_.totals();
    json rows = json::array();
    for (const HistoryRow& row : history_.newest(config_.getActiveInt("historyLength"))) {
        // user is null when the row hides it, while project is missing altogether without project
        // details. ok is true when the result text contains "OK" in capitals at any place, so the
        // wording of results decides this field.
        json r = {{"no", row.number},
                  {"date", row.date},
                  {"time", row.time},
                  {"user", row.showUser ? json(row.user) : json(nullptr)},
                  {"sizeKB", row.sizeKB},
                  {"result", row.result},
                  {"ok", row.result.find("OK") != std::string::npos}};
        if (row.projectInfo)
            r["project"] = {{"initiator", row.project[0]},
                            {"addressee", row.project[1]},
                            {"label", row.project[2]},
                            {"contents", row.project[3]}};
        rows.push_back(std::move(r));
    }
    // The totals stay in MB here, so nothing is lost to the division that statistics() does.
    json history = {{"rows", std::move(rows)},
                    {"successesSinceStart", t.successesSinceStart},
                    {"successesTotal", t.successesSinceStart + t.successesBeforeStart},
                    {"mbSinceStart", t.mbSinceStart},
                    {"mbTotal", t.mbSinceStart + t.mbBeforeStart},
                    {"lastRow", t.rows}};

    // The arrays and objects are moved in, so they must not be used after this statement. dump()
    // with -1 writes everything on one line; with its default strict handler, one invalid byte in
    // a user or project text would make it throw and lose the whole document.
    const json status = {
        {"server", kProductLine},
        {"time", now},
        {"writers", std::move(writers)},
        {"queues", std::move(lines)},
        {"sessions", std::move(sessions)},
        {"connections",
         {{"open", openConnections_()}, {"max", config_.getActiveInt("maxOpenConnections")}}},
        {"spool", std::move(spool)},
        {"history", std::move(history)}};
    // Names and texts from clients need not be valid UTF-8: such bytes become U+FFFD.
    return String(status.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}
