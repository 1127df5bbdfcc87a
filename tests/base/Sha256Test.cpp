// SHA-256 digests, whole and of streams fed piece by piece.
#include <gtest/gtest.h>

#include <string>

#include "base/Sha256.h"

namespace {

TEST(Sha256Test, KnownDigests) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto& [text, hex] : cases) {
        Sha256 sum;
        sum.update(text.data(), text.size());
        EXPECT_EQ(sum.hex(), hex) << text;
    }
}

// Beyond the inline part the bytes go through the worker's queue: none may be lost or
// reordered, whatever the sizes of the pieces.
TEST(Sha256Test, AStreamDigestEqualsTheWholeDigest) {
    std::string data(5 * StreamDigest::kInlineBytes + 12345, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 7919) >> 5);
    Sha256 whole;
    whole.update(data.data(), data.size());
    const std::string expected = whole.hex();
    for (size_t piece : {size_t{1000}, size_t{16384}, size_t{3 << 20}}) {
        StreamDigest stream;
        for (size_t at = 0; at < data.size(); at += piece)
            stream.update(data.data() + at, std::min(piece, data.size() - at));
        EXPECT_EQ(stream.hex(), expected) << piece;
    }
    StreamDigest unused;  // a digest given up without hex() ends its worker too
    unused.update(data.data(), data.size());
}

}  // namespace
