// Test support for the tool drivers: a temporary runtime tree with a configuration in
// simulation mode whose writer 0 is a virtual drive of the simulation kit, a root helper
// that records its requests, and DriverEvents that record what a driver told the job.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "config/Config.h"
#include "drivers/DriverEvents.h"
#include "scheduling/WriterSlot.h"
#include "simulation/SimDrive.h"
#include "tests/support/MessageOf.h"
#include "tests/support/TempTree.h"

namespace cdrecordtest {

struct RecordedEvents : DriverEvents {
    std::vector<std::string> hints;
    std::vector<std::string> lines;  // kind word, blank, line
    // The writer slot's percent when each progress hint went out.
    std::vector<int> fifoAtProgress;

    void hint(const String& text) override {
        hints.push_back(text.str());
        if (text.startsWith("Track 01: ")) fifoAtProgress.push_back(WriterSlot::at(0).percent);
    }
    void toolLine(const char* kind, const String& line) override {
        lines.push_back(std::string(kind) + " " + line.str());
    }
    void progress(int) override {}
    bool cancelled() override { return false; }
    bool hinted(const std::string& text) const {
        for (const std::string& h : hints)
            if (h == text) return true;
        return false;
    }
    std::vector<std::string> hintsStartingWith(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const std::string& h : hints)
            if (h.rfind(prefix, 0) == 0) found.push_back(h);
        return found;
    }
};

inline std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    {
        std::ofstream out(path);
        out << text;
    }
    chmod(path.c_str(), mode);
}

// The message of the Exception the call raises, or "<no exception>".
using testsupport::messageOf;

// A tree with a loaded configuration: simulation on, cdrecord = the kit's dummy, the root
// helper a script that appends its arguments to gate.log; writer 0 is the virtual drive
// "w" at 0,0,0 (/dev/scd0). extraConfig lines are added to the configuration file.
class DriverFixture : public ::testing::Test {
  protected:
    void SetUp() override { loadConfig(""); }

    void TearDown() override {
        WriterSlot::at(0).release();
        unsetenv("SIM_SPEED");
    }

    void loadConfig(const std::string& extraConfig) {
        tree.pointEnvironmentAt();
        setenv("SIM_SPEED", "0", 1);
        gateLog = tree.sub("gate.log");
        writeText(tree.sub("bin/gate"), "#!/bin/sh\necho \"$@\" >> '" + gateLog + "'\nexit 0\n",
                  0755);
        writeText(tree.sub("config/config"),
                  "simulation = on\n"
                  "cdrecordSimulationPath = " VZ_BIN_DIR
                  "/cdrecord-dummy\n"
                  "rootGatePath = " +
                      tree.sub("bin/gate") + "\nlogDir = " + tree.sub("log") + "\n" + extraConfig);
        config = std::make_unique<Config>();
        config->load(tree.sub("config/config").c_str());
        Device& device = config->writers[0];
        device.no = 1;
        device.writer = "0,0,0";
        device.writerRawDevice = "/dev/scd0";
        device.imageFile = String(tree.sub("spool/cdimage0.iso"));
        config->writersFound = 1;

        WriterSlot& slot = WriterSlot::at(0);
        slot.release();
        slot.state = SlotState::kReserved;
        slot.medium.reset();
    }

    // Creates the virtual drive "w" (feed: a medium type or "" for none) with a blank of
    // the given type in it (none when empty).
    void createDrive(const std::string& feed, const std::string& medium) {
        sim::SimDir dir(tree.sub("sim"));
        sim::DriveConfig drive = sim::DriveConfig::defaults("w", sim::DriveKind::CdRw);
        drive.feed = feed;
        dir.create(drive);
        if (!medium.empty()) {
            sim::Drive d(dir, "w");
            d.insertBlank(medium);
            d.save();
        }
    }

    void injectFault(const std::string& fault) {
        sim::Drive d(sim::SimDir(tree.sub("sim")), "w");
        d.config().fault = fault;
        d.save();
    }

    sim::Medium mediumInDrive() {
        sim::Drive d(sim::SimDir(tree.sub("sim")), "w");
        return d.medium();
    }

    std::string driveFault() {
        sim::Drive d(sim::SimDir(tree.sub("sim")), "w");
        return d.config().fault;
    }

    // A file of the given size filled with a pattern.
    std::string makeImage(const std::string& name, size_t bytes) {
        std::string path = tree.sub(name);
        std::string data(bytes, '\0');
        for (size_t i = 0; i < bytes; i++) data[i] = static_cast<char>(i * 7 + i / 2048);
        writeText(path, data);
        return path;
    }

    TempTree tree{"vz-drivers"};
    std::unique_ptr<Config> config;
    std::string gateLog;
};

}  // namespace cdrecordtest
