// The HTTP request reader over the bytes of a client that sends them and closes.
#include <cstddef>
#include <cstdint>

#include "base/Exception.h"
#include "base/MarkReader.h"
#include "fuzz/FuzzInput.h"
#include "web/HTTPRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzinput::MemoryFile input(fuzzinput::bytes(data, size));
    MarkReader reader(input.fd(), 4096);
    try {
        // No time limit: the end of the input stands for a client that stopped sending.
        HTTPRequest request(reader, 0);
        HTTPRequest::decodeUri(request.uri.view());
    } catch (const Exception&) {
        // A malformed request is refused with the grammar's message.
    }
    // The connection goes on reading after the request (a POST body).
    while (reader.read() >= 0) {
    }
    return 0;
}
