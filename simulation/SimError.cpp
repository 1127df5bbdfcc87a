/*
 * Turns an error message into a thrown Exception, so fail() does not return.
 */
#include "base/Exception.h"
#include "simulation/SimTool.h"

namespace sim {

void fail(const std::string& message) {
    throw Exception(message.c_str());
}

}  // namespace sim
