// TempTree: a test's temporary runtime tree, a fresh directory below /tmp with the folders
// of the service's runtime tree, removed with everything in it when the object goes.
//
// pointEnvironmentAt() sets the environment variables through which the configuration finds
// its directories (CONFIGDIR, LOGDIR, SPOOLDIR, ...) to the tree's folders, so that a
// configuration loaded afterwards works inside the tree only. BINDIR stays for the caller
// (the programs of the build, or a folder of the tree). A fixture that puts the environment
// back afterwards saves the variables of kVariables first.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include "tests/support/RemoveTree.h"

class TempTree {
  public:
    // The folders every tree has.
    static constexpr const char* kFolders[] = {"config", "log", "spool", "projects", "export",
                                               "http",   "sim", "tools", "bin"};
    // The variables pointEnvironmentAt() sets, each with its folder; it also unsets
    // VIZurarodConfig.
    static constexpr std::pair<const char*, const char*> kVariables[] = {
        {"CONFIGDIR", "config"},     {"LOGDIR", "log"},       {"SPOOLDIR", "spool"},
        {"PROJECTSDIR", "projects"}, {"EXPORTDIR", "export"}, {"HTTPDIR", "http"},
        {"SIMDIR", "sim"},           {"TOOLSDIR", "tools"}};

    // The tree is made below base: /tmp, or a memory file system for trees rewritten
    // thousands of times a second.
    explicit TempTree(const char* prefix = "vz-test", const char* base = "/tmp") {
        std::string pattern = std::string(base) + "/" + prefix + "-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        for (const char* folder : kFolders) std::filesystem::create_directories(sub(folder));
    }
    ~TempTree() { removeTree(path_); }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& path() const { return path_; }
    std::string sub(const std::string& name) const { return path_ + "/" + name; }

    void pointEnvironmentAt() const {
        for (const auto& [variable, folder] : kVariables) setenv(variable, sub(folder).c_str(), 1);
        unsetenv("VIZurarodConfig");
    }

  private:
    std::string path_;
};
