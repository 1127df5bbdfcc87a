// InsertMedium: the message that asks the user to put a medium into the reserved writer.
//
// The text comes from the configured insert-medium file, or from its variant for the
// client's language ("insertCD.html" -> "insertCD_de.html") when that exists. Each line
// of it (at most 1024 bytes, line end removed) has its markers filled in: "@MINUTES@" the
// minutes the job waits, "@NO@" the writer's number, "@NAME@" the writer's description,
// and for DVD media "CD-R(W)" the medium type. Markup lines (those beginning with "<")
// are for clients of the 2.7 series only; others get the text lines. Without a readable
// file the message is the single line "Please insert a " + medium + "!".
//
// Plain functions over files; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/String.h"

struct InsertMediumValues {
    String medium;  // the medium asked for ("CD-R", "DVD+RW", ...)
    int waitMinutes = 0;
    int writerNumber = 0;
    String writerName;
    String clientId;  // the client identifier of the session
    String language;
};

// The file to read: the language variant of configured when it exists, else configured.
std::string insertMediumFileFor(const std::string& configured, const std::string& language);

// The "INFO" lines of the message, in order.
std::vector<String> insertMediumLines(const std::string& configured,
                                      const InsertMediumValues& values);
