#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(Base64Decode, AcceptsExactlyTheCanonicalEncoding) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  const std::vector<Case> cases = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"AP8=", std::string("\x00\xff", 2)},
      {"Zg=", std::nullopt},       // not a multiple of four
      {"Zh==", std::nullopt},      // leftover bits set
      {"Zm9=", std::nullopt},      // leftover bits set
      {"Z===", std::nullopt},      // too much padding
      {"Zg==Zg==", std::nullopt},  // padding before the end
      {"Zm9-", std::nullopt},      // outside the alphabet
      {"Z\xffg=", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::Base64Decode(c.text), c.bytes) << '"' << c.text << '"';
  }
}

}  // namespace
