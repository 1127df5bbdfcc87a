// The reload steps that run external programs and check the environment. Their
// bodies live in the checks library (vz_checks), which depends on the process runner
// and so on this library; it registers them at start-up through setReloadSteps().
#include <atomic>

#include "config/Config.h"

namespace {

std::atomic<Config::ReloadStep> diagnosticsStep{nullptr};
std::atomic<Config::ReloadStep> environmentStep{nullptr};

}  // namespace

void Config::setReloadSteps(ReloadStep diagnostics, ReloadStep environmentChecks) {
    diagnosticsStep.store(diagnostics);
    environmentStep.store(environmentChecks);
}

void Config::runDiagnostics() {
    if (ReloadStep step = diagnosticsStep.load()) step(*this);
}

void Config::runEnvironmentChecks() {
    if (ReloadStep step = environmentStep.load()) step(*this);
}
