#include "service/AccountTools.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/Exception.h"
#include "base/Version.h"
#include "config/Config.h"
#include "protocol/Accounts.h"

namespace {

// Reads the password line with echo off when standard input is a terminal.
// At most 19 bytes are taken and the last of them (normally the line end) is
// dropped, so a password has at most 18 characters.
bool readPassword(char (&buffer)[20]) {
    termios saved{};
    bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    bool got = fgets(buffer, sizeof buffer, stdin) != nullptr;
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        fputs("\n", stdout);
    }
    if (!got) return false;
    size_t n = strlen(buffer);
    if (n > 0) buffer[n - 1] = '\0';
    return true;
}

}  // namespace

bool isProgramName(const char* argv0, const char* name) {
    if (!argv0) return false;
    size_t n = strlen(argv0), m = strlen(name);
    return n >= m && strcmp(argv0 + n - m, name) == 0;
}

int runAccountTool(int argc, char** argv, bool changePassword) {
    if (argc < 2) {
        printf("Usage: %s <userid>\n", argv[0]);
        return 1;
    }
    const char* user = argv[1];
    // An option is never taken for a user ID; "--" ends the options for an ID that
    // begins with a dash.
    if (strcmp(user, "--help") == 0 || strcmp(user, "-h") == 0) {
        printf("Usage: %s <userid>\n", argv[0]);
        return 0;
    }
    if (strcmp(user, "--version") == 0) {
        printf("%s\n", kProductLine);
        return 0;
    }
    if (strcmp(user, "--") == 0 && argc > 2) {
        user = argv[2];
    } else if (user[0] == '-') {
        fprintf(stderr, "%s: unknown option %s (--help shows the usage)\n", argv[0], user);
        return 2;
    }
    printf(changePassword ? "Enter new password for %s: " : "Enter password for %s: ", user);
    fflush(stdout);
    char buffer[20] = {};
    if (!readPassword(buffer)) {
        printf("no password given\n");
        return 1;
    }
    std::string password(buffer);
    explicit_bzero(buffer, sizeof buffer);
    int status = 0;
    try {
        Config& config = Config::the();
        config.locateFiles("");
        Accounts accounts(config.accountsFile.str(), config);
        if (changePassword) {
            // The administrator must learn of a mistyped ID instead of a silent success.
            if (!accounts.getByID(user)) throw Exception("Unknown user.");
            accounts.changePassword(user, password);
        } else {
            accounts.add(user, password, "");
        }
    } catch (const Exception& e) {
        printf("%s\n", e.getMessage().cstr());
        status = 1;
    }
    explicit_bzero(password.data(), password.size());
    return status;
}
