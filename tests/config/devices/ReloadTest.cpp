// The first-error record and the editor values after a whole Config::reload, in a tree
// where every check passes: simulation mode with one virtual writer.
#include "tests/config/devices/ConfigTree.h"

namespace {

using namespace testtree;
using namespace std::string_literals;

// Tests here change the file on disk and call reload() on the Config that the load returned, so
// the references they hold, also to single items, are used across the reload.
class Reload : public ConfigTree {
  protected:
    void SetUp() override {
        ConfigTree::SetUp();
        simdrive({"create", "cdrw", "--kind", "cdrw", "--feed", "CD-R"});
        configPath = configDir + "/config";
    }

    // The file's lines after "logLevel = 5" and "simulation = on".
    Config& loadSimulated(const std::string& lines) { return load("simulation = on\n" + lines); }
    // Touches only the file. The loaded Config goes on with its old values until reload() is
    // called.
    void rewrite(const std::string& lines) { writeConfig("simulation = on\n" + lines); }

    std::string configPath;
};

TEST_F(Reload, OnlyTheFirstErrorOfAReadIsRecordedAndReloadRecordsAnew) {
    Config& c = loadSimulated("portNo = x\nbogus = 1\n");
    EXPECT_EQ(c.firstError().str(),
              "Error in "s + configPath + ": line 3: \"portNo=x\": invalid integer <x>");

    rewrite("portNo = 7\nbogus = 1\n");
    c.reload();
    EXPECT_EQ(c.firstError().str(),
              "Error in "s + configPath + ": line 4: \"bogus=1\": unknown symbol");
    EXPECT_EQ(c.getActiveInt("portNo"), 7);

    rewrite("portNo = 8\n");
    c.reload();
    EXPECT_EQ(c.firstErrorLevel(), 0);
    EXPECT_EQ(c.firstError().str(), "");
}

TEST_F(Reload, FirstErrorKeepsTheMostSevereAndReloadDropsPending) {
    Config& c = loadSimulated("");
    c.setFirstError(95, "Reload config pending", "Close all connections to VIZurarod!");
    // Level 90 is below the recorded 95, so neither the text nor the help changes.
    c.setFirstError(90, "lesser", "");
    EXPECT_EQ(c.firstError().str(), "Reload config pending");
    EXPECT_EQ(c.firstErrorHelp().str(), "Close all connections to VIZurarod!");
    c.reload();
    EXPECT_EQ(c.firstErrorLevel(), 0) << c.firstError().str();

    c.setFirstError(50, "kept", "help");
    c.reload();
    // The level decides what a reload drops: the record of level 95 was gone after it, this one of
    // level 50 stays until level 100 replaces it.
    EXPECT_EQ(c.firstError().str(), "kept");
    c.setFirstError(100, "worse", "");
    EXPECT_EQ(c.firstError().str(), "worse");
}

TEST_F(Reload, ActivatesValuesAndResetsTheEditor) {
    Config& c = loadSimulated("portNo = 1\n");
    // Written after the load, so the text compared at the end cannot come from there.
    writeText(configDir + "/mime.types", "text/html html\n");
    ConfigItem& port = c.requireItem("portNo");
    port.setEditorFromText("99");
    port.remark = "<font color=\"#FF0000\">Invalid password</font>";
    rewrite("portNo = 2\n");
    EXPECT_EQ(c.getActiveInt("portNo"), 1);
    c.reload();
    EXPECT_EQ(c.firstError().str(), "");
    EXPECT_EQ(c.getActiveInt("portNo"), 2);
    EXPECT_EQ(c.getEditorInt("portNo"), 2);
    EXPECT_TRUE(port.remark.isEmpty());
    EXPECT_EQ(c.mimeTypesText().str(), "text/html html\n");
}

}  // namespace
