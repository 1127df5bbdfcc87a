// One executable, three programs, chosen by the name it was started under.
#include <cstdio>

#include "base/Exception.h"
#include "base/Thread.h"
#include "service/AccountTools.h"
#include "service/Service.h"

int main(int argc, char** argv) {
    // Runs before the program name is examined, so all three programs get it.
    Thread::initProcess();
    if (isProgramName(argv[0], "ZOVezodov")) return runAccountTool(argc, argv, true);
    if (isProgramName(argv[0], "VURodizada")) return runAccountTool(argc, argv, false);

    ServiceOptions options;
    if (!parseServiceOptions(argc, argv, options)) {
        printServiceUsage(argv[0]);
        return 0;
    }
    try {
        runService(options);
    } catch (const Exception& e) {
        fprintf(stderr, "%s: %s\n", kProgramName, e.getMessage().cstr());
    } catch (const std::exception& e) {
        fprintf(stderr, "%s: %s\n", kProgramName, e.what());
    }
    // runService does not return normally, so this is reached only after a handler above has
    // printed the error; the usage text, by contrast, ends with status 0.
    return 1;
}
