// Replies that every reply road (a game-server connection, a single plain
// exchange, a single TLS exchange) must read alike: heads past their
// limits, malformed chunks, framing names with a blank before the colon,
// lengths that are not one number. One table, run over each road.
#pragma once

#include <string>
#include <vector>

namespace quorvel::testing {

struct ReplyRoadCase {
  std::string name{};
  std::string reply{};    // the whole reply; the server keeps the connection open after it
  std::string failure{};  // the shown failure, "@" for the road's location; empty: the reply reads
  std::string body{};     // the body of a reply that reads
  std::string printed{};  // what reading the reply prints
};

std::vector<ReplyRoadCase> replyRoadCases();

// `failure` with its "@" replaced by the road's failure location.
std::string atRoad(const std::string& failure, const std::string& location);

}  // namespace quorvel::testing
