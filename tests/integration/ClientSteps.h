// Steps that integration tests of the jobs share: uploading a file into the open session,
// running simdrive on the tree's simulation directory, reading an image with isoinfo, and
// text as lines. A failing step fails the test that runs it.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "client/CommandClient.h"
#include "tests/integration/ServerFixture.h"

namespace clientsteps {

// putFileStart, putFileContinue with the bytes, putFileEnd.
inline void putFile(CommandClient& c, const std::string& name, const std::string& data) {
    ASSERT_EQ(c.command("putFileStart " + name).finalLine, "OK file created");
    ASSERT_EQ(c.upload("putFileContinue " + std::to_string(data.size()), data).finalLine,
              "OK file continued");
    ASSERT_EQ(c.command("putFileEnd 644 1700000000").finalLine, "OK file closed");
}

// The output of a program that must succeed.
inline std::string outputOf(const std::vector<std::string>& argv,
                            const std::map<std::string, std::string>& env = {}) {
    std::string out;
    EXPECT_EQ(runProgram(argv, "", out, env), 0) << argv.front() << ": " << out;
    return out;
}

inline std::string simdrive(const TempTree& tree, const std::vector<std::string>& args) {
    return simdriveIn(tree, args);
}

inline std::string isoinfo(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/isoinfo"};
    argv.insert(argv.end(), args.begin(), args.end());
    return outputOf(argv);
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace clientsteps
