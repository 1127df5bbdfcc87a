// Starts the real service binary in a throwaway tree and talks to it over TCP.
//
// The tree holds config/, spool/, log/, projects/, export/, http/ and sim/; the
// service finds them through the environment variables of its configuration. The
// configuration file sets portNo to a free port; the root configuration file makes
// the service keep the identity of the user running the tests. The service is not announced
// on the network unless a configuration line of the test sets "announce".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/TempTree.h"

// A free TCP port on the loopback interface (bound once and released).
int freePort();

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);

class ServiceProcess {
  public:
    explicit ServiceProcess(const TempTree& tree);
    ~ServiceProcess();  // ends the service (SIGKILL if it does not stop by itself)
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Extra lines for the configuration file, extra environment and arguments.
    void addConfigLine(const std::string& line) { configLines_.push_back(line); }
    void setEnv(const std::string& name, const std::string& value) { env_[name] = value; }
    std::vector<std::string> args{"--fg", "--stdout"};
    // The output that ends start(); the default is logged at level 5 and up, as the accept
    // loop begins. At a lower logLevel the caller chooses an earlier line and waits itself.
    std::string readyText = "waiting for request...";

    // Simulation mode with two self-feeding virtual writers (a CD-RW writer "cdrw"
    // and a DVD writer "dvd") and the server's tool directory linked as in the demo.
    void useSimulation();

    // Writes the configuration and starts the binary; waits for readyText.
    void start();
    // Sends a signal; waits for the exit and returns the exit status (or -1).
    int stop(int signo, std::chrono::seconds limit = std::chrono::seconds(30));
    // Waits until the standard output or the log file contains the text.
    bool waitForOutput(const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    std::string output() const;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string pidFile() const;

  private:
    const TempTree& tree_;
    std::vector<std::string> configLines_;
    std::map<std::string, std::string> env_;
    int port_;
    pid_t pid_ = -1;
};

// A new TCP connection to port on the loopback address, as a descriptor the caller closes;
// throws std::runtime_error when it cannot connect.
int connectToLoopback(int port);
// The same to an IPv4 address, from the source address when one is given (another loopback
// address such as 127.0.0.2 makes a second client host on one machine).
int connectTo(const std::string& address, int port, const std::string& source = "");

// The IPv4 address that the TCP port listens on ("0.0.0.0" for all addresses), from
// /proc/net/tcp; empty when nothing listens there.
std::string listeningAddress(int port);

// The notification socket a service manager listens on (NOTIFY_SOCKET), with the sender's
// process of each message.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string& path);  // throws std::runtime_error
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    struct Message {
        std::string text;  // empty: none arrived in time
        pid_t sender = -1;
    };
    Message next(std::chrono::seconds limit = std::chrono::seconds(60));

    const std::string& path() const { return path_; }

  private:
    std::string path_;
    int fd_ = -1;
};

// One TCP connection to the service.
class Connection {
  public:
    explicit Connection(int port);
    Connection(const std::string& address, int port, const std::string& source = "");
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void send(const std::string& bytes);
    void shutdownWrite();
    // Everything until the peer closes (or the limit passes).
    std::string readAll(std::chrono::seconds limit = std::chrono::seconds(20));

  private:
    int fd_;
};

// Runs a program to its end; returns the exit status and fills its output.
int runProgram(const std::vector<std::string>& argv, const std::string& input, std::string& output,
               const std::map<std::string, std::string>& env = {});

std::string programPath(const std::string& name);

// The environment for an `openssl` run that makes OpenSSL's own choices (and those of its
// arguments) rather than this machine's system policy: OPENSSL_CONF naming an empty
// configuration file in tree.
std::map<std::string, std::string> neutralOpenSslEnvironment(const TempTree& tree);

// simdrive with args on the tree's simulation directory; its output. exitCode gets its exit
// status (without it a failure fails the test).
std::string simdriveIn(const TempTree& tree, const std::vector<std::string>& args,
                       int* exitCode = nullptr);
// An account made with the account tool, as an administrator would.
void addAccountIn(const TempTree& tree, const std::string& user, const std::string& password);

// Runs a program in directory and hands its standard output to sink in the pieces that
// each read of the pipe returns (standard error is dropped); returns the exit status.
int runProgramIn(const std::string& directory, const std::vector<std::string>& argv,
                 const std::function<void(const char* data, size_t size)>& sink);

// The arguments (after the program path) of the last command line of the program whose
// path ends in "/" + name, from the service's log ("Process:" and the numbered lines).
std::vector<std::string> loggedArguments(const std::string& log, const std::string& name);
