/*
 * Covers the context records that client calls pass around: which cells copies share, which
 * accessors refuse to work on an incomplete or unchecked context, and how status text and session
 * ids are obtained. Most context tests start from one helper that builds a minimal session, then
 * fill in just the part under test. The session id tests need no context and compare results with
 * MD5 digests of the cookie value.
 */
#include "client/records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/posix_regex.h"
#include "base/printed_value.h"

#include "base/text.h"

#include "base/exceptions.h"

namespace quorvel {

namespace {

// Builds a context whose session cells exist but were given no state. The state is not marked
// valid, and processing_stuff stays unset until a test supplies it.
RefType contextWithSession() {
  RefType ref;
  ref.global_stuff = std::make_shared<GlobalRefStuff>();
  auto session = std::make_shared<SessionDataType>();
  session->state_ref = std::make_shared<SharedCell<std::shared_ptr<const StateRef>>>();
  session->status_slot_cell = std::make_shared<SharedCell<StatusSlotPtr>>();
  ref.other_stuff.session_data = session;
  return ref;
}

TEST(Records, CopiesShareTheSessionCells) {
  RefType built = contextWithSession();
  RefType valid = built.withStateValid(true);
  // The copy reaches the very cell the original holds, so a state written
  // through one is seen through the other.
  EXPECT_EQ(&getStateRef(valid), built.session_data().state_ref.get());
}

TEST(Records, StateRefRefusesAnUncheckedContext) {
  RefType built = contextWithSession();
  try {
    // The session and its cell are present here, so the refusal comes from the missing validity
    // mark alone.
    getStateRef(built);
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Invalid state while trying to read");
  }
  EXPECT_FALSE(canReadState(built));
}

TEST(Records, UnsetFieldsFailInsteadOfCrashing) {
  // With only global_stuff set, each accessor must report an InternalError rather than follow an
  // unset pointer.
  RefType startup;
  startup.global_stuff = std::make_shared<GlobalRefStuff>();
  EXPECT_THROW(startup.connection(), InternalError);
  EXPECT_THROW(startup.session_data(), InternalError);
  EXPECT_THROW(readstatus(startup), InternalError);
}

TEST(Records, ReadstatusReturnsOnlyTheStatusText) {
  RefType ref = contextWithSession();
  auto ops = std::make_shared<ProcessingRefStuff>();
  std::string seen_label;
  // The getter works in two steps: the call receives the label, and the function it returns yields
  // the text and a second string. readstatus has to run that function and keep only the first half
  // of the pair.
  ops->status_getter = [&](const RefType&, const std::string& label) {
    seen_label = label;
    return [] { return std::pair<std::string, std::string>{"{\"name\":\"x\"}", "some label"}; };
  };
  ref.processing_stuff = ops;
  EXPECT_EQ(readstatus(ref), "{\"name\":\"x\"}");
  EXPECT_EQ(seen_label, "readstatus");
  ensureStatus(ref, "proxy:statecheck");
  EXPECT_EQ(seen_label, "proxy:statecheck");
}

TEST(Records, SessionIdFromCookie) {
  EXPECT_EQ(sessionIdFromCookie(std::nullopt), std::nullopt);
  EXPECT_EQ(sessionIdFromCookie(std::string("PHPSESSID=abc123; other=1")), md5Hex("abc123"));
  EXPECT_EQ(sessionIdFromCookie(std::string("PHPSESSID=abc; PHPSESSID=def")), std::nullopt);
  // Only lower-case letters and digits count. "Abc" fails at its first character, while "abCd"
  // below stops at the C and hashes just "ab".
  EXPECT_EQ(sessionIdFromCookie(std::string("PHPSESSID=Abc")), std::nullopt);
  EXPECT_EQ(sessionIdFromCookie(std::string("PHPSESSID=abCd")), md5Hex("ab"));
  EXPECT_EQ(sessionIdFromCookie(std::string("nothing here")), std::nullopt);
}

// The session id is the one match of the pattern the game's cookie was
// always read with; every cookie here must give what that pattern gives.
TEST(Records, SessionIdFromCookieAgreesWithThePattern) {
  using namespace std::string_literals;
  // The s suffix keeps embedded NUL bytes in the string, and the split literal after \xe9 stops
  // the hex escape from swallowing the following "cd".
  const std::vector<std::string> cookies = {
      "",
      "PHPSESSID=",
      "PHPSESSID=a",
      "PHPSESSID=abc123",
      "PHPSESSID=abc123; appserver=www4",
      "appserver=www4; PHPSESSID=0f9z",
      "PHPSESSID=abc; PHPSESSID=def",
      "PHPSESSID=abc; PHPSESSID=",
      "PHPSESSID=; PHPSESSID=def",
      "PHPSESSID=PHPSESSID=abc",
      "PHPSESSID=abcPHPSESSID=def",
      "PHPSESSID=abc,PHPSESSID=abc",
      "PHPPHPSESSID=abc",
      "XPHPSESSID=abc",
      "phpsessid=abc",
      "PHPSESSID =abc",
      "PHPSESSID=ABC",
      "PHPSESSID=aBC",
      "PHPSESSID=ab-cd",
      "PHPSESSID=ab_cd",
      "PHPSESSID=ab\xe9" "cd"s,
      "PHPSESSID=ab\0cd"s,
      "x\0PHPSESSID=nul"s,
      "PHPSESSID=\nabc",
      "PHPSESSID=abc\nPHPSESSID=def",
      "PHPSESSIDX=abc; PHPSESSID=real",
      "PHPSESSID=" + std::string(5000, 'z'),
      "PHPSESSID=PHPSESSID=",
      "PHPSESSID==abc",
  };
  for (const std::string& cookie : cookies) {
    const auto matches = regexGroups("PHPSESSID=([0-9a-z]+)", cookie);
    // Exactly one match gives an id. "PHPSESSID=PHPSESSID=abc" matches once, at the second name,
    // and hashes "abc"; "PHPSESSID=abcPHPSESSID=def" matches twice and gives none. An empty value
    // is no match, so it doesn't spoil a valid one beside it.
    const std::optional<std::string> expected =
        matches.size() == 1 ? std::optional<std::string>(md5Hex(matches[0][0])) : std::nullopt;
    EXPECT_EQ(sessionIdFromCookie(cookie), expected) << showText(cookie);
  }
}

}  // namespace
}  // namespace quorvel
