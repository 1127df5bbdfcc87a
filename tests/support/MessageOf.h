// messageOf: the message of the Exception a call raises, or "<no exception>".
#pragma once

#include <functional>
#include <string>

#include "base/Exception.h"

namespace testsupport {

inline std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.getMessage().str();
    }
    return "<no exception>";
}

}  // namespace testsupport
