// The account tools' operations: the same Accounts operations on the accounts file of the
// configuration directory. Kept apart from Accounts.cpp because accountToolOps() lives in the
// service executable only.
#include <cstdlib>
#include <string>

#include "base/Exception.h"
#include "protocol/Accounts.h"
#include "service/AccountTools.h"

namespace {

// The accounts file of the account tools, derived like the configuration store does.
std::string toolAccountsFile() {
    std::string dir = "/etc/VIZurarod";
    if (const char* env = getenv("CONFIGDIR")) dir = env;
    if (const char* config = getenv("VIZurarodConfig")) {
        std::string file = config;
        while (file.size() > 1 && file.back() == '/') file.pop_back();
        size_t slash = file.rfind('/');
        if (slash == std::string::npos)
            dir = ".";
        else if (slash == 0)
            dir = "/";
        else
            dir = file.substr(0, slash);
    }
    std::string path = dir + "/accounts";
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

void installAccountToolOps() {
    AccountToolOps& ops = accountToolOps();
    ops.changePassword = [](const std::string& user, const std::string& password) {
        Accounts accounts(toolAccountsFile());
        // The administrator must learn of a mistyped ID instead of a silent success.
        if (!accounts.getByID(user)) throw Exception("Unknown user.");
        accounts.changePassword(user, password);
    };
    ops.addAccount = [](const std::string& user, const std::string& password) {
        Accounts(toolAccountsFile()).add(user, password, "");
    };
}
