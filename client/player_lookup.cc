#include "client/player_lookup.h"

#include "base/exceptions.h"
#include "client/game_api.h"
#include "client/raw_getters.h"
#include "http/request_builder.h"
#include "base/text.h"
#include "base/posix_regex.h"

namespace quorvel {

std::optional<std::int64_t> getPlayerId(const std::string& name, const RefType& ref) {
  const ApiInfo api = getApiInfo(ref);
  const std::string path = "/submitnewchat.php?" + formEncode(Params{{"pwd", api.pwd()}, {"graf", "/whois " + name}});
  const std::string text = rawGetPageDirect(path, ref);
  const auto matches = regexGroups(R"re(<a target=mainpane href="showplayer.php\?who=([0-9]+)">)re", text);
  if (matches.size() != 1 || matches[0].size() != 1) return std::nullopt;
  std::int64_t id = 0;
  for (char c : matches[0][0]) {
    if (id > (INT64_MAX - (c - '0')) / 10) throw InternalError("Player id out of range: " + matches[0][0]);
    id = id * 10 + (c - '0');
  }
  return id;
}

std::string getCharpaneText(const RefType& ref) { return rawGetPageDirect("/charpane.php", ref); }

}  // namespace quorvel
