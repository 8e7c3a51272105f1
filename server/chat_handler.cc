/*
 * Serves chat requests by swapping in chat operations, then letting scripts replace or rewrite the
 * text. A failing script is printed and the chat goes on without it, while a failed fetch is left
 * to the caller.
 */
#include "server/chat_handler.h"

#include "base/console_line.h"
#include "client/page_request.h"
#include "http/response_makers.h"
#include "scripting/script_runners.h"
#include "server/page_processor.h"
#include "server/state_check.h"

namespace quorvel {
namespace {

// Built once on the first call and then shared as const by all chat requests.
std::shared_ptr<const ProcessingRefStuff> chatRoadOperations() {
  static const auto ops = [] {
    auto p = std::make_shared<ProcessingRefStuff>();
    p->process_page = chatProcessPage;
    p->retrieve_page = retrieveChatPage;
    p->http_request = httpreq;
    p->status_getter = pageStatusGetter;
    return std::shared_ptr<const ProcessingRefStuff>(p);
  }();
  return ops;
}

}  // namespace

Response handleChat(const Uri& uri, const std::optional<Params>& form, const RefType& ref) {
  RefType chat = ref;
  chat.processing_stuff = chatRoadOperations();

  // Nothing is sent until fetch is called, so a sendchat answer can take the place of the game
  // request.
  auto fetch = [&] { return chat.processing().process_page(chat, uri, form)().page; };
  FetchedPage reply;
  if (uri.path() == "/submitnewchat.php") {
    auto answer = run_sendchat_lua(chat, uri, combinedParameters(uri, form));
    // An empty answer means the script leaves the message alone: it goes to the game, as after a
    // script error, and sentchat then sees the reply.
    if (answer.ok() && !answer.value().empty()) {
      reply = FetchedPage{answer.value(), uri, {}};
    } else {
      if (!answer.ok())
        printLine(std::string("sendchat error: ") + answer.failure().message + "\n" + answer.failure().traceback);
      reply = fetch();
      run_sentchat_lua(chat, reply.body);
    }
  } else {
    reply = fetch();
  }

  std::string body = reply.body;
  // If chat.lua fails, the body stays as fetched.
  if (uri.path() == "/newchatmessages.php") {
    auto outcome = run_chat_lua(chat, uri, reply.uri, reply.body, scriptParameters(uri, reply.uri, form));
    if (outcome.ok()) {
      body = outcome.value();
    } else {
      printLine(std::string("chat error: ") + outcome.failure().message + "\n" + outcome.failure().traceback);
    }
  }
  return make_response(std::move(body),
                       {{"Content-Type", "application/json; charset=UTF-8"}, {"Cache-Control", "no-cache"}});
}

}  // namespace quorvel
