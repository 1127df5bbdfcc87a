// One executable, three programs, chosen by the name it was started under.
#include <cstdio>
#include <string>

#include "base/Exception.h"
#include "base/Thread.h"
#include "service/AccountTools.h"
#include "service/Service.h"

int main(int argc, char** argv) {
    Thread::initProcess();
    if (isProgramName(argv[0], "ZOVezodov")) return runAccountTool(argc, argv, true);
    if (isProgramName(argv[0], "VURodizada")) return runAccountTool(argc, argv, false);

    ServiceOptions options;
    std::string unknown;
    switch (parseServiceOptions(argc, argv, options, unknown)) {
        case ServiceCommand::kRun:
            break;
        case ServiceCommand::kHelp:
            printServiceUsage(argv[0]);
            return 0;
        case ServiceCommand::kVersion:
            printServiceVersion();
            return 0;
        case ServiceCommand::kUnknown:
            // One line, and the status of a usage error: a mistyped option in a unit file
            // must not pass for a clean exit.
            fprintf(stderr, "%s: unknown option %s (--help lists the options)\n", argv[0],
                    unknown.c_str());
            return 2;
    }
    try {
        runService(options);
    } catch (const Exception& e) {
        fprintf(stderr, "%s: %s\n", kProgramName, e.getMessage().cstr());
    } catch (const std::exception& e) {
        fprintf(stderr, "%s: %s\n", kProgramName, e.what());
    }
    return 1;
}
