// The insert-medium message: the language variant, the markers, the markup lines for
// clients of the 2.7 series, and the fallback line without a file.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "jobs/InsertMedium.h"
#include "tests/support/TempTree.h"

namespace {

// Converts to standard strings, so that the lines can be compared with a plain list and are
// printed readably on a mismatch.
std::vector<std::string> texts(const std::vector<String>& lines) {
    std::vector<std::string> out;
    for (const String& line : lines) out.push_back(line.str());
    return out;
}

class InsertMedium : public ::testing::Test {
  protected:
    InsertMedium() {
        file_ = tree_.sub("config/insertCD.html");
        // The message line ends in CR LF and the expected texts have no CR, so the line end must
        // be stripped completely. "@NO@@NO@" puts two markers side by side: writer 2 gives "22".
        std::ofstream(file_) << "<html>\n"
                             << "Writer @NO@ (@NAME@) waits @MINUTES@ minutes for a CD-R(W).\r\n"
                             << "@NO@@NO@\n"
                             << "</html>\n";
        values_.medium = "CD-R";
        values_.waitMinutes = 10;
        values_.writerNumber = 2;
        values_.writerName = "CD-R, CD-RW";
        values_.clientId = "unknown";
        values_.language = "en";
    }

    TempTree tree_;
    std::string file_;
    InsertMediumValues values_;
};

// Lines of markup are dropped unless the client is of the 2.7 series: the four lines of the file
// shrink to two for "unknown" and for 2.8.0, and all four reach 2.7.3.
TEST_F(InsertMedium, MarkersAreFilledAndMarkupIsOnlyForThe27Series) {
    EXPECT_EQ(
        texts(insertMediumLines(file_, values_)),
        (std::vector<std::string>{"Writer 2 (CD-R, CD-RW) waits 10 minutes for a CD-R(W).", "22"}));
    values_.clientId = "quillStudio 2.7.3";
    EXPECT_EQ(
        texts(insertMediumLines(file_, values_)),
        (std::vector<std::string>{
            "<html>", "Writer 2 (CD-R, CD-RW) waits 10 minutes for a CD-R(W).", "22", "</html>"}));
    values_.clientId = "quillStudio 2.8.0";
    EXPECT_EQ(insertMediumLines(file_, values_).size(), 2u);
}

// The file's own words "CD-R(W)" give way to the ordered type when that is a DVD; for a CD-R order
// they stay as written.
TEST_F(InsertMedium, DvdMediaNameTheirType) {
    values_.medium = "DVD+RW";
    EXPECT_EQ(insertMediumLines(file_, values_).front().str(),
              "Writer 2 (CD-R, CD-RW) waits 10 minutes for a DVD+RW.");
}

TEST_F(InsertMedium, TheLanguageVariantIsUsedWhenItExists) {
    // The variant's name puts "_de" before ".html". Until that file exists, the given name comes
    // back unchanged.
    EXPECT_EQ(insertMediumFileFor(file_, "de"), file_);
    std::ofstream(tree_.sub("config/insertCD_de.html")) << "Bitte eine @NO@ einlegen\n";
    EXPECT_EQ(insertMediumFileFor(file_, "de"), tree_.sub("config/insertCD_de.html"));
    values_.language = "de";
    EXPECT_EQ(texts(insertMediumLines(file_, values_)),
              (std::vector<std::string>{"Bitte eine 2 einlegen"}));
    // Only names ending in .html have variants.
    std::ofstream(tree_.sub("config/insert.txt")) << "plain\n";
    // A decoy: simply appending the language and ".html" to the name would find this file.
    std::ofstream(tree_.sub("config/insert.txt_de.html")) << "variant\n";
    EXPECT_EQ(insertMediumFileFor(tree_.sub("config/insert.txt"), "de"),
              tree_.sub("config/insert.txt"));
}

// A missing file is not an error; the line is built from the ordered medium alone.
TEST_F(InsertMedium, WithoutAFileOneLineAsksForTheMedium) {
    EXPECT_EQ(texts(insertMediumLines(tree_.sub("config/missing.html"), values_)),
              (std::vector<std::string>{"Please insert a CD-R!"}));
}

}  // namespace
