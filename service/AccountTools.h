// The account tools: the same executable started as ZOVezodov (change a password)
// or VURodizada (add an account).
//
// A tool loads the process-wide configuration as the service does (the file named by
// VIZurarodConfig, else "config" in CONFIGDIR, default "/etc/VIZurarod") and works on
// the accounts file beside it (Config::accountsFile) through Accounts. As at the
// service's start, the loading creates missing default files (configuration, greeting,
// insert-medium message, editor password) and reports a directory it cannot write to
// as "Config::load(): " + message; the tool's prompt and answers are its own.
#pragma once

// True when the program name (argv[0], a path allowed) ends with the tool's name.
bool isProgramName(const char* argv0, const char* name);

// Runs ZOVezodov (changePassword true) or VURodizada; returns the exit status.
// Changing the password of an unknown user fails with "Unknown user.". "--help" prints the
// usage and "--version" the version (status 0); another argument beginning with "-" is an
// unknown option (one line on standard error, status 2) unless "--" comes before it.
int runAccountTool(int argc, char** argv, bool changePassword);
