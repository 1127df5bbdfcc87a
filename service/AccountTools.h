// The account tools: the same executable started as ZOVezodov (change a password)
// or VURodizada (add an account).
#pragma once

#include <functional>
#include <string>

// The account file operations the tools call; they raise Exception on failure.
struct AccountToolOps {
    std::function<void(const std::string& user, const std::string& password)> changePassword;
    std::function<void(const std::string& user, const std::string& password)> addAccount;
};

// The operations used by the tools; the accounts module installs the real ones.
AccountToolOps& accountToolOps();

// True when the program name (argv[0], a path allowed) ends with the tool's name.
bool isProgramName(const char* argv0, const char* name);

// Runs ZOVezodov (changePassword true) or VURodizada; returns the exit status.
int runAccountTool(int argc, char** argv, bool changePassword);
