// The reload steps that run external programs and check the environment. They stay
// empty until the process runner and the environment and tool checks exist; whoever
// brings those replaces these bodies.
#include "config/Config.h"

// Diagnostic runs of the system and tool version programs; output is discarded.
void Config::runDiagnostics() {}

// User and group in force, directories, tools, tool identification, writer detection,
// raw devices and audio tool versions, in this order.
void Config::runEnvironmentChecks() {}
