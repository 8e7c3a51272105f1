/*
 * Turns a character name into a player id by sending a chat command and scanning the HTML of the
 * reply, and hands out the character pane unparsed.
 */
#include "client/player_lookup.h"

#include "client/game_api.h"
#include "client/raw_getters.h"
#include "http/request_builder.h"
#include "base/text.h"
#include "base/posix_regex.h"

namespace quorvel {

std::optional<std::string> getPlayerId(const std::string& name, const RefType& ref) {
  // The chat command carries the session's pwd, so an unreadable status raises before the command
  // is sent.
  const ApiInfo api = getApiInfo(ref);
  const std::string path = "/submitnewchat.php?" + formEncode(Params{{"pwd", api.pwd()}, {"graf", "/whois " + name}});
  const std::string text = rawGetPageDirect(path, ref);
  const auto matches = regexGroups(R"re(<a target=mainpane href="showplayer.php\?who=([0-9]+)">)re", text);
  if (matches.size() != 1 || matches[0].size() != 1) return std::nullopt;
  // The pattern guarantees one or more digits.
  const std::string& digits = matches[0][0];
  // "00120" gives "120"; "000" has no nonzero digit, so it gives "0" rather than an empty id.
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? std::string("0") : digits.substr(first);
}

std::string getCharpaneText(const RefType& ref) { return rawGetPageDirect("/charpane.php", ref); }

}  // namespace quorvel
