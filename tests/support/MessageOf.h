// messageOf: the message of the Exception a call raises, or "<no exception>"; errorOf: the
// same, or "" when none.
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

inline std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.getMessage().str();
    }
    return "";
}

}  // namespace testsupport
