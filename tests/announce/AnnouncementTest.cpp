// The instance name: one DNS label of at most 63 bytes, never cut inside a UTF-8 sequence.
#include <gtest/gtest.h>

#include <string>

#include "announce/Announcement.h"

namespace {

TEST(AnnouncementTest, InstanceNamesFitOneLabel) {
    const std::string fits(63, 'a');
    const std::string umlauts = std::string(62, 'a') + "\xC3\xA4";  // 64 bytes, the last two one
    struct Case {
        std::string wanted, name;
    };
    for (const Case& c : std::vector<Case>{
             {"VIZurarod on burner", "VIZurarod on burner"},
             {"", "VIZurarod"},
             {fits, fits},
             {fits + "b", fits},
             {umlauts, std::string(62, 'a')},
             {std::string(61, 'a') + "\xE2\x82\xAC", std::string(61, 'a')},  // the euro sign
         })
        EXPECT_EQ(Announcement::instanceName(c.wanted), c.name) << c.wanted;
}

}  // namespace
