// Test support for the tool drivers: a temporary runtime tree with a configuration in
// simulation mode (the kit's programs from the build), one writer in slot 0 held by the
// test's thread, and DriverEvents that record what a driver reports.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/Values.h"
#include "config/Config.h"
#include "drivers/DriverEvents.h"
#include "drivers/MediaReader.h"
#include "process/Process.h"
#include "scheduling/WriterSlot.h"
#include "tests/support/MessageOf.h"
#include "tests/support/TempTree.h"

namespace drivertest {

using testsupport::messageOf;

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A shell script standing in for a tool: prints recorded output.
inline std::string script(const std::string& path, const std::string& body) {
    writeText(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
}

class RecordingEvents : public DriverEvents {
  public:
    void hint(const String& text) override { hints.push_back(text.str()); }
    void toolLine(const char* kind, const String& line) override {
        lines.push_back(std::string(kind) + " " + line.str());
    }
    void progress(int percent) override { percents.push_back(percent); }
    bool cancelled() override { return ++polls >= cancelAtPoll && cancelAtPoll > 0; }

    bool hasHint(const std::string& text) const {
        for (const std::string& h : hints)
            if (h == text) return true;
        return false;
    }
    bool hasLine(const std::string& text) const {
        for (const std::string& l : lines)
            if (l == text) return true;
        return false;
    }

    std::vector<std::string> hints;
    std::vector<std::string> lines;
    std::vector<int> percents;
    int polls = 0;
    int cancelAtPoll = 0;  // 0: never
};

// cdrecord's tray commands on the writer, as the cdrecord driver gives them.
class CdrecordTray : public TrayControl {
  public:
    CdrecordTray(Config& config, const std::string& device) : config_(config), device_(device) {}
    void eject() override { run("-eject"); }
    void load() override { run("-load"); }
    std::vector<std::string> calls;

  private:
    void run(const char* what) {
        calls.push_back(what);
        Process cdrecord(config_.getToolPath("cdrecord"), "");
        cdrecord.addArg("dev=%s", device_.c_str());
        cdrecord.addArg(what);
        if (cdrecord.run(60) != 0) throw Exception(emptyString + "cdrecord " + what + " failed");
    }
    Config& config_;
    std::string device_;
};

// The helpers are public: table cases reach them through a reference to the fixture.
class DriverFixture : public ::testing::Test {
  public:
    void SetUp() override {
        tree_ = std::make_unique<TempTree>("vz-drivers");
        tree_->pointEnvironmentAt();
        setenv("BINDIR", VZ_BIN_DIR, 1);
        unsetenv("SIM_SPEED");
        unsetenv("SIM_VERIFIER");
        // The image builder runs genisoimage through the kit's wrapper, as the service in
        // simulation mode does.
        ASSERT_EQ(symlink((std::string(VZ_BIN_DIR) + "/mkisofs-dummy").c_str(),
                          tree_->sub("tools/mkisofs").c_str()),
                  0);
        writeText(tree_->sub("config/config"), "simulation = on\n");
        config_ = std::make_unique<Config>();
        config_->load("");
        Device& d = config_->writers[0];
        d.no = 1;
        d.writer = "0,0,0";
        d.writerRawDevice = "/dev/scd0";
        d.imageFile = String(tree_->sub("spool/cdimage0.iso"));
        d.description = "CD-R, CD-RW";
        config_->writersFound = 1;
        WriterSlot::at(0).reserve(nullptr, "192.0.2.1", "alice", 0);
        WriterSlot::at(0).medium.reset();
    }
    void TearDown() override {
        WriterSlot::at(0).release();
        config_.reset();
        tree_.reset();
    }

    WriterSlot& slot() { return WriterSlot::at(0); }
    Config& config() { return *config_; }
    std::string sub(const std::string& name) const { return tree_->sub(name); }

    void setActive(const char* key, const Object& value) {
        config_->requireItem(key).setActive(value);
    }

    // Runs a program of the simulation kit (simdrive) and fails the test on an error.
    void kit(const std::string& program, std::initializer_list<const char*> args) {
        Process p((std::string(VZ_BIN_DIR) + "/" + program).c_str(), "");
        for (const char* a : args) p.addArg(String(a));
        std::string output;
        p.start();
        while (const char* line = p.readLine(60)) output += std::string(line) + "\n";
        ASSERT_EQ(p.getResult(), 0) << program << ":\n" << output;
    }

    // A directory with files (name -> content) below the tree.
    std::string makeTree(const std::string& name,
                         const std::vector<std::pair<std::string, std::string>>& files) {
        std::string dir = sub(name);
        mkdir(dir.c_str(), 0755);
        for (const auto& [file, content] : files) {
            std::string path = dir + "/" + file;
            size_t slash = path.rfind('/');
            std::string parent = path.substr(0, slash);
            std::string cmd = "mkdir -p '" + parent + "'";
            if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
            writeText(path, content);
        }
        return dir;
    }

    // An ISO 9660 image of a directory, made with genisoimage.
    std::string makeIso(const std::string& dir, const std::string& volume,
                        const std::string& preparer = "driver test") {
        std::string iso = dir + ".iso";
        Process g("/usr/bin/genisoimage", "");
        for (const std::string& a :
             {std::string("-quiet"), std::string("-R"), std::string("-input-charset"),
              std::string("UTF-8"), std::string("-V"), volume, std::string("-preparer"), preparer,
              std::string("-o"), iso, dir})
            g.addArg(String(a));
        EXPECT_EQ(g.run(60), 0);
        return iso;
    }

    std::unique_ptr<TempTree> tree_;
    std::unique_ptr<Config> config_;
    RecordingEvents events_;
};

}  // namespace drivertest
