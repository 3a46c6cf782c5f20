#include "wire/listen_address.h"

#include <gtest/gtest.h>

namespace kolv::wire {
namespace {

TEST(ParseListenAddress, AcceptedFormsAndLoopbackDefault) {
  const struct {
    const char* text;
    const char* want;  // string() of the result
  } cases[] = {
      {"9100", "127.0.0.1:9100"},    // a port alone stays on the rig
      {":9100", "127.0.0.1:9100"},   // so does an empty host
      {" 9100 ", "127.0.0.1:9100"},  // stray blanks from a file or variable
      {"localhost:9100", "127.0.0.1:9100"},
      {"LocalHost:0", "127.0.0.1:0"},    // port 0: the system picks one
      {"0.0.0.0:9100", "0.0.0.0:9100"},  // every interface only when written out
      {"192.168.1.20:9100", "192.168.1.20:9100"},
      {"[::1]:9100", "[::1]:9100"},
      {"[::]:65535", "[::]:65535"},
  };
  for (const auto& c : cases) {
    std::string err;
    const auto got = parseListenAddress(c.text, &err);
    ASSERT_TRUE(got) << c.text << ": " << err;
    EXPECT_EQ(got->string(), c.want) << c.text;
  }
}

TEST(ParseListenAddress, RefusedWithTheReason) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", "port"},
      {"abc", "port"},
      {"65536", "port"},
      {"-1", "port"},
      {"9100x", "port"},
      {"127.0.0.1:", "port"},
      {"127.0.0.1", "port"},               // an address without a port is not a port
      {"rig.example:9100", "numeric IP"},  // no name look-ups for a listener
      {"::1:9100", "numeric IP"},          // IPv6 needs its brackets
      {"[127.0.0.1]:9100", "IPv6"},
      {"300.1.1.1:9100", "numeric IP"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_FALSE(parseListenAddress(c.text, &err)) << c.text;
    EXPECT_NE(err.find(c.reason), std::string::npos) << c.text << ": " << err;
  }
}

}  // namespace
}  // namespace kolv::wire
