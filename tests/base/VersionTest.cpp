#include <gtest/gtest.h>

#include <string>

#include "base/Version.h"

// Clients and the written discs know the server by these texts: a change of the project
// version or the build numbers in the top CMakeLists shows here first.
TEST(VersionTest, TextsAreAssembledFromTheProjectVersionAndBuildNumbers) {
    EXPECT_STREQ(kProductName, "VIZurarod");
    EXPECT_STREQ(kProductVersion, "2.8.1.90.47");
    EXPECT_EQ(std::string(kProductLine),
              std::string(kProductName) + kProductEdition + " " + kProductVersion);
    EXPECT_STREQ(kProductLine, "VIZurarod Pro 2.8.1.90.47");
    EXPECT_EQ(std::string(kServerSoftware), std::string(kProductName) + "/" + kProductVersion);
}
