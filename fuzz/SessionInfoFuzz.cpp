// The session info file reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/Exception.h"
#include "fuzz/FuzzInput.h"
#include "spool/SpoolFiles.h"

// Stores the input as the session info file, reads it back, then reconciles the result with a
// default-constructed record and formats it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TempTree& tree = fuzzinput::scratch();
    static const String dir{tree.sub("spool")};
    fuzzinput::writeFile(joinPath(dir, kSessionInfoFile).str(), fuzzinput::bytes(data, size));
    try {
        SessionInfo info = readSessionInfo(dir);
        SessionInfo onDisk;
        reconcileSessionInfo(info, onDisk);
        formatSessionInfo(info);
    } catch (const Exception&) {
    }
    // Runs on the same file even when the full read above threw.
    try {
        readSessionInfoSize(dir);
    } catch (const Exception&) {
    }
    return 0;
}
