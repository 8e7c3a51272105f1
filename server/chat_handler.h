// The chat road: /newchatmessages.php, /submitnewchat.php and /favicon.ico.
// No state check, no page-load log; chat.lua, sendchat.lua and sentchat.lua
// may act. Runs on a thread of its own per request.
#pragma once

#include "http/http_message.h"
#include "client/records.h"

namespace quorvel {

Response handleChat(const Uri& uri, const std::optional<Params>& form, const RefType& ref);

}  // namespace quorvel
