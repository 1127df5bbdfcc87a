// The service: start-up in its fixed order, the signal handling and the connection
// loop with one detached thread per accepted connection.
//
// Start-up errors (a missing or mistyped portNo, a port that cannot be bound, a
// failed switch of user or group) are raised as Exception; main() prints them on
// standard error and ends with a non-zero status.
#pragma once

#include <memory>
#include <string>

#include "base/Thread.h"
#include "protocol/ServiceContext.h"
#include "service/ConnectionThreads.h"

class Socket;

struct ServiceOptions {
    std::string configFile;  // empty: the configuration store's default
    bool foreground = false;
    bool toStdout = false;
};

// What the command line asks for: a run, the usage text ("--help", "-h"), the version
// ("--version"), or nothing (an unknown argument, named in `unknown`).
enum class ServiceCommand { kRun, kHelp, kVersion, kUnknown };

// Parses the service's command line; "--help" and "--version" win over the options
// around them, the first unknown argument over everything.
ServiceCommand parseServiceOptions(int argc, char** argv, ServiceOptions& options,
                                   std::string& unknown);
void printServiceUsage(const char* programName);
// The name line alone: name, edition and version.
void printServiceVersion();

// Runs the service; returns only when the start fails (by raising) or never. Started by
// systemd as a Type=notify unit (NOTIFY_SOCKET set) it does not detach, whatever the options,
// and sends READY=1 with a STATUS= line naming the port and the writers once the port is bound
// and the first reload is done (STOPPING=1 at SIGTERM); with standard output the journal
// (JOURNAL_STREAM) it logs there as with --stdout.
[[noreturn]] void runService(const ServiceOptions& options);

// One connection: the thread owns the accepted socket and its place among the connection
// threads; it waits for the client's first bytes and, for HTTP, the rest of the request
// (giving up its place when a new connection needs it meanwhile), closes the socket when its run
// ends and then gives the place back (the thread object deletes itself then). services must outlive
// the thread.
class VIZurarod : public Thread {
  public:
    VIZurarod(std::unique_ptr<Socket> socket, std::unique_ptr<ConnectionThreads::Place> place,
              const ServiceContext& services);
    ~VIZurarod() override;
    void run() override;

  private:
    std::unique_ptr<ConnectionThreads::Place> place_;  // given back after the socket closes
    std::unique_ptr<Socket> socket_;
    ServiceContext services_;
};

// The name line of the program: name, edition, a blank and the version (base/Version.h).
extern const char* const kProgramName;
extern const char* const kProgramEdition;
extern const char* const kProgramVersion;
