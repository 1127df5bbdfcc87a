// Five copies on three virtual writers, one of which fails every write, against five copies
// on three good writers.
//
// failover_bench [kilobytes]   (default 4096)
//
// Starts the real service in a temporary tree in simulation mode with SIM_SPEED 1 (the
// virtual drives take the real time of their speed) and three self-feeding CD writers, and
// times three orders of "burnSession", each on a session of one file of the given size
// (uploaded before the clock starts): one copy (the time of a copy), five copies on three
// good writers, and five copies after `simdrive fault cdrw bad-writes 99`, whose failed
// copies the service burns again on the other writers. Prints the times and the goal: the
// order with the bad writer takes at most one copy's time more than the good one. Both
// orders must end with "copies 5 of 5".
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "client/CommandClient.h"
#include "tests/integration/ServerFixture.h"

namespace {

using bench::Clock;
using bench::seconds;

void simdrive(const TempTree& tree, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {programPath("simdrive")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    if (runProgram(argv, "", out, {{"SIMDIR", tree.sub("sim")}}) != 0)
        throw std::runtime_error("simdrive: " + out);
}

void expectOK(const Reply& reply, const char* what) {
    if (reply.finalLine.rfind("OK", 0) != 0)
        throw std::runtime_error(std::string(what) + ": " + reply.finalLine);
}

// The time of an order of copies on a fresh session holding data; checks the count heard.
double timeOrder(CommandClient& c, const std::string& data, int copies) {
    expectOK(c.command("newSession"), "newSession");
    expectOK(c.command("putFileStart copy.dat"), "putFileStart");
    expectOK(c.upload("putFileContinue " + std::to_string(data.size()), data), "putFileContinue");
    expectOK(c.command("putFileEnd 644 1700000000"), "putFileEnd");
    expectOK(c.command("setCopies " + std::to_string(copies)), "setCopies");
    const Clock::time_point start = Clock::now();
    Reply burn = c.command("burnSession");
    const double took = seconds(Clock::now() - start);
    if (burn.finalLine != "OK cdrecord success")
        throw std::runtime_error("burnSession: " + burn.finalLine);
    const std::string wanted = "copies " + std::to_string(copies) + " of " + std::to_string(copies);
    if (!burn.hasMessage("HINT", wanted)) throw std::runtime_error("no \"" + wanted + "\"");
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const long kilobytes = argc > 1 ? std::atol(argv[1]) : 4096;
    if (kilobytes < 1) {
        std::fprintf(stderr, "usage: failover_bench [kilobytes]\n");
        return 2;
    }
    try {
        TempTree tree("vz-bench");
        ServiceProcess service(tree);
        service.useSimulation();
        simdrive(tree, {"feed", "dvd", "CD-R"});
        simdrive(tree, {"remove", "dvd"});
        simdrive(tree, {"create", "cdrw3", "--kind", "cdrw", "--feed", "CD-R"});
        service.setEnv("SIM_SPEED", "1");
        service.start();
        if (!service.waitForOutput("writers = 3"))
            throw std::runtime_error("the service did not find the writers");
        try {
            std::string data(static_cast<size_t>(kilobytes) * 1024, '\0');
            for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 31 + i / 4096);
            auto c = CommandClient::connect("127.0.0.1", service.port(), 600000);
            expectOK(c->command("setProtocol 6"), "setProtocol");
            const double one = timeOrder(*c, data, 1);
            const double good = timeOrder(*c, data, 5);
            simdrive(tree, {"fault", "cdrw", "bad-writes", "99"});
            const double failing = timeOrder(*c, data, 5);
            std::printf("session of %ld KiB, SIM_SPEED 1, 3 writers\n", kilobytes);
            std::printf("1 copy:                              %.2f s\n", one);
            std::printf("5 copies on 3 good writers:          %.2f s\n", good);
            std::printf("5 copies, one writer failing:        %.2f s\n", failing);
            std::printf("extra time: %.2f s (goal at most one copy, %.2f s)\n", failing - good,
                        one);
            return failing - good <= one ? 0 : 1;
        } catch (const std::exception&) {
            const std::string log = service.output();
            std::fprintf(stderr, "%s\n",
                         log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
            throw;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failover_bench: %s\n", e.what());
        return 2;
    }
}
