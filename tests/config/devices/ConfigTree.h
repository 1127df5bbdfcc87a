// A throwaway runtime tree for the process-wide Config: the folders of a TempTree with
// the environment pointed at them, links to the real tools in its tools folder, and
// BINDIR at the built programs. The tests load the process-wide instance; each
// test gets a fresh tree and a fresh load.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/Checks.h"
#include "config/Config.h"
#include "log/Log.h"
#include "tests/support/TempTree.h"

namespace testtree {

namespace fs = std::filesystem;

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    chmod(path.c_str(), mode);
}

inline mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Runs a program with arguments (no shell) and returns its exit status.
inline int runProgram(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 1);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool isRoot() {
    return geteuid() == 0;
}

class ConfigTree : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::pair<const char*, const char*> links[] = {{"cdrecord", "/usr/bin/wodim"},
                                                             {"mkisofs", "/usr/bin/genisoimage"},
                                                             {"readcd", "/usr/bin/readom"},
                                                             {"cdrdao", "/usr/bin/cdrdao"}};
        for (const auto& [name, target] : links) fs::create_symlink(target, tools + "/" + name);
        for (const auto& entry : TempTree::kVariables) remember(entry.first);
        remember("VIZurarodConfig");
        tree.pointEnvironmentAt();
        set("BINDIR", VZ_BIN_DIR);
        unset("SIM_SPEED");
        writeText(configDir + "/accounts", "", 0600);
        // Not as root: the service keeps the identity of whoever runs the tests.
        if (!isRoot()) {
            struct passwd* pw = getpwuid(geteuid());
            struct group* gr = getgrgid(getegid());
            ASSERT_TRUE(pw && gr);
            writeText(configDir + "/config-root",
                      std::string("user=") + pw->pw_name + "\ngroup=" + gr->gr_name + "\n", 0600);
        }
    }

    void TearDown() override {
        Log::the().close();
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

    // The configuration file: "logLevel = 5" and then lines.
    void writeConfig(const std::string& lines) {
        writeText(configDir + "/config", "logLevel = 5\n" + lines, 0600);
    }

    // Writes the configuration file and loads Config::the() from it, logging at level 5
    // into log/log.
    Config& load(const std::string& lines) {
        writeConfig(lines);
        Config& config = Config::the();
        config.load("");
        Log::the().configure(5, false, String(""), String((root + "/log").c_str()));
        Log::the().open(false);
        return config;
    }

    std::string logText() const { return readText(root + "/log/log"); }

    // A small script standing in for a tool where the real one cannot show the case.
    std::string script(const std::string& name, const std::string& body) {
        std::string path = bin + "/" + name;
        writeText(path, "#!/bin/sh\n" + body, 0755);
        return path;
    }

    void simdrive(const std::vector<std::string>& args) {
        std::vector<std::string> all = {std::string(VZ_BIN_DIR) + "/simdrive"};
        all.insert(all.end(), args.begin(), args.end());
        ASSERT_EQ(runProgram(all), 0) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    }

    void set(const char* name, const std::string& value) {
        remember(name);
        setenv(name, value.c_str(), 1);
    }
    void unset(const char* name) {
        remember(name);
        unsetenv(name);
    }

    TempTree tree{"vzchecks"};
    std::string root = tree.path(), configDir = tree.sub("config"), tools = tree.sub("tools"),
                bin = tree.sub("bin"), sim = tree.sub("sim");

  private:
    void remember(const char* name) {
        if (saved_.count(name)) return;
        const char* v = getenv(name);
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// The message and help of what fn throws ("" and "" when it returns).
template <typename F>
std::pair<std::string, std::string> failure(F&& fn) {
    try {
        fn();
    } catch (const Exception& e) {
        return {e.getMessage().str(), e.getHelp().str()};
    }
    return {"", ""};
}

}  // namespace testtree
