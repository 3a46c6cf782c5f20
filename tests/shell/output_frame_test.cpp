#include <gtest/gtest.h>

#include "shell/output_frame.h"
#include "util/base64.h"
#include "wire/json.h"

namespace kolv::shell {
namespace {

std::string encode(std::string_view raw) {
  std::string out(util::base64Length(raw.size()) + 1, '\0');
  out.resize(util::base64EncodeTo(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                                  out.data()));
  return out;
}

TEST(Base64, RoundTripsAndRejectsBadText) {
  EXPECT_EQ(encode("hi"), "aGk=");
  EXPECT_EQ(encode("hel"), "aGVs");
  EXPECT_EQ(encode(std::string("\0\xff", 2)), "AP8=");
  EXPECT_EQ(util::base64Decode("aGk="), "hi");
  EXPECT_EQ(util::base64Decode("aGVsbG8=\r\n"), "hello");
  EXPECT_EQ(util::base64Decode("aA=="), "h");
  for (const char* bad : {"aGk", "a===", "aGk=aGk=", "aG!=", "=aGk", "aGVsbG8-", "a"})
    EXPECT_FALSE(util::base64Decode(bad).has_value()) << bad;
}

TEST(OutputFrame, ReusedBufferBuildsExactFrames) {
  OutputFrame frame("s\"1\xff", 4096);
  const std::string chunks[] = {std::string(4096, 'x'), "hi", std::string("\xe2\x82", 2)};
  for (const auto& c : chunks) {
    const std::string built(
        frame.build(reinterpret_cast<const unsigned char*>(c.data()), c.size()));
    wire::json want = {{"type", "shell_output"}, {"sessionId", "s\"1\xff"}, {"data", encode(c)}};
    EXPECT_EQ(built, wire::encode(want) + "\n");
  }
}

TEST(OutputFrame, ChunksSplitInsideACharacterJoinBack) {
  const std::string text = std::string(4095, 'a') + "\xe2\x82\xac" + "b";
  OutputFrame frame("id", 4096);
  std::string joined;
  for (size_t at = 0; at < text.size(); at += 4096) {
    const auto n = std::min<size_t>(4096, text.size() - at);
    const auto j = wire::decode(
        frame.build(reinterpret_cast<const unsigned char*>(text.data() + at), n), nullptr);
    ASSERT_TRUE(j);
    joined += *util::base64Decode(j->at("data").get<std::string>());
  }
  EXPECT_EQ(joined, text);
}

}  // namespace
}  // namespace kolv::shell
