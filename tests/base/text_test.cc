/*
 * Checks MD5 digests in hex and the escaping of text for use in file names. Both take arbitrary
 * bytes, so NUL and high bytes are tried as well as plain text.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/exceptions.h"

namespace quorvel {
namespace {

TEST(Text, Md5MatchesTheRfcSuite) {
  struct Case {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(md5Hex(c.input), c.digest) << c.input;
  // Every byte is one character: a NUL and a high byte take part.
  EXPECT_EQ(md5Hex(std::string("a\0\xe9", 3)).size(), 32u);
  // If the input were cut at its NUL, both calls would hash just "a" and the digests would match.
  EXPECT_NE(md5Hex(std::string("a\0\xe9", 3)), md5Hex("a"));
}

TEST(Text, FileNameSafe) {
  EXPECT_EQ(fileNameSafe("Some Player_9-x"), "Some Player_9-x");
  // Each escaped byte becomes a percent sign and two uppercase hex digits, so no slash is left to
  // separate directories.
  EXPECT_EQ(fileNameSafe("../etc/passwd"), "%2E%2E%2Fetc%2Fpasswd");
  EXPECT_EQ(fileNameSafe(".hidden"), "%2Ehidden");
  EXPECT_EQ(fileNameSafe(std::string("a\0\xe9", 3)), "a%00%E9");
}

}  // namespace
}  // namespace quorvel
