// ServiceContext: the long-lived services a connection works with, built once by the
// server-wide start-up and handed down by constructor: accept loop, connection thread,
// dispatcher, command session. Tests build one from their fakes.
//
// It holds references only; whoever builds it keeps the services alive for as long as any
// connection may use them (the service: for the rest of the process). Copying it copies the
// references.
#pragma once

class Accounts;
class Config;
class FailureBudget;
class JnlpStore;
class JobServices;
class SpoolStore;
class StatusTables;
class WriterServices;

// The waits of a command session; tests shorten them.
struct SessionTimings {
    int greetingStepMs = 1000;      // each of the greeting's 5 waits for a free place
    int writeWaitMs = 60 * 1000;    // for the client to take a line
    int loginDelayMs = 1000;        // the first delay after a failed login (LoginDelays)
    int uploadWaitMs = 300 * 1000;  // for more bytes of an upload (UploadStream)
};

struct ServiceContext {
    WriterServices& writers;
    SpoolStore& spool;
    JobServices& jobs;
    Accounts& accounts;
    // The status page's tables and the about page.
    StatusTables& status;
    // Wrong editor passwords by client address.
    FailureBudget& editorFailures;
    // The process-wide configuration, handed down so that no connection code reaches for it.
    Config& config;
    // The Web Start arguments waiting for the ".jnlp" answers of each host.
    JnlpStore& jnlp;
    // Last and defaulted, so that a context may be built without it.
    SessionTimings timings{};
};
