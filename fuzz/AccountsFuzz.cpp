// The accounts file reader. The first input line is the user ID to look up, the second the
// password to check, the rest the accounts file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/Exception.h"
#include "config/Config.h"
#include "fuzz/FuzzInput.h"
#include "protocol/Accounts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TempTree& tree = fuzzinput::scratch();
    static const std::string path = tree.sub("config/accounts");

    std::string_view input = fuzzinput::bytes(data, size);
    size_t idEnd = std::min(input.find('\n'), input.size());
    std::string_view id = input.substr(0, idEnd);
    input.remove_prefix(std::min(idEnd + 1, input.size()));
    size_t passwordEnd = std::min(input.find('\n'), input.size());
    std::string_view password = input.substr(0, passwordEnd);
    input.remove_prefix(std::min(passwordEnd + 1, input.size()));
    fuzzinput::writeFile(path, input);

    Accounts accounts(path, Config::the());
    try {
        auto account = accounts.getByID(id);
        // A crypt(3) setting asks for a work factor (the system's default takes milliseconds)
        // that would only slow the search down, and the hashing is libcrypt's: passwords
        // are checked against legacy hashes, whose hashing is quick.
        if (account && account->hash.rfind('$', 0) != 0) accounts.check(id, password);
    } catch (const Exception&) {
        // "Unknown user.", "Invalid password.", or a file that cannot be read.
    }
    Accounts::isLegacyHash(id);
    Accounts::userIdProblem(id);
    Accounts::mailAddressProblem(password);
    return 0;
}
