// The command words of the command session, one row each (the rows are in Commands.cpp).
//
// Every rule of the session that depends on the command word reads its row: which
// commands an anonymous client may use, which are recorded in a project, which arguments
// are names, which commands announce an upload and where its size is, which have no reply
// of their own, which are keep-alives, which carry a password and how they are logged, and
// what the cancel check of a running job does with the line. Adding a command is one row and one
// handler.
//
// Words are looked up without regard to case. A word without a row is an unknown command.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class Server;
class WriterSlot;

namespace commands {

using Words = std::vector<std::string>;
// Runs the command (words decoded, line as read); replies through the session.
using Handler = void (*)(Server& session, const Words& words, const std::string& line);
// Changes the burn options for an accept command read during a job (under the options
// lock) and logs it; mine is the caller's writer slot (null while it waits in a queue),
// argument the word after the command.
using Accept = void (*)(Server& session, const WriterSlot* mine, const std::string& argument);

enum Flag : unsigned {
    kAnonymous = 1u << 0,     // allowed before a login while anonymousUse is off
    kRecorded = 1u << 1,      // while a project is recorded, stored in it instead of run
    kKeepsProject = 1u << 2,  // leaves a project being recorded open; any other line closes it
    kOption = 1u << 3,        // sets a burn option: answered "OK " once its handler returns
    kSilent = 1u << 4,        // no reply of its own: outside a job it only ends the command
    kKeepAlive = 1u << 5,     // does not restart the idle limit
    kSecret = 1u << 6,        // carries a password: wiped once used, logged masked at level 2
                              // (so is a word one edit away from it: a mistyped command)
    kQuietLog = 1u << 7,      // logged at level 4 only: the upload lines, which come by the
                              // thousand
};

// What the cancel check of a running job does with a line of the command.
enum class DuringJob : uint8_t {
    kPending,  // nothing: the line runs in the command loop after the job's reply
    kCancel,   // stops the caller ("300 cancelled"); alone on its line it cancels every job
               // of the connection; used up
    kStop,     // stops the caller; the line still runs after the job
    kOffline,  // the order goes on offline and the session is quiet from here on
    kAccept,   // accept changes the options and the writer's tray is loaded; used up
};

struct Row {
    const char* name;
    Handler handler = nullptr;  // null: the word does nothing outside a job or a project
    unsigned flags = 0;
    // Name arguments: the reply when a decoded one holds a control character (null: the
    // command has none), and the indexes of the words that are names ({0, 0}: every word
    // after the command).
    const char* malformed = nullptr;
    uint8_t names[2] = {0, 0};
    // An upload: a line of exactly uploadWords words carries on the stream the byte count
    // that word uploadSize gives (uploadWords 0: no upload).
    uint8_t uploadWords = 0;
    uint8_t uploadSize = 0;
    DuringJob duringJob = DuringJob::kPending;
    Accept accept = nullptr;  // kAccept only
    // kSecret: the words logged in clear before "xxxx" when the line has all its words
    // (the user of a login); any other length is masked whole.
    uint8_t shownWords = 0;
};

// The row of word, or null.
const Row* find(std::string_view word);
// Whether test holds for some row.
bool anyRow(const std::function<bool(const Row&)>& test);

}  // namespace commands
