#include "server/state_check.h"

#include "base/console_line.h"
#include "base/exceptions.h"
#include "client/connection_manager.h"
#include "client/game_api.h"
#include "client/page_request.h"
#include "persistence/state_loading.h"
#include "server/page_processor.h"

namespace quorvel {

namespace {

// A page whose status fetch failed: the failure stands for every reader.
InternalError statusFailure(const std::string& why) {
  return InternalError("The status of the page could not be fetched: " + why);
}

}  // namespace

std::shared_ptr<const ProcessingRefStuff> pageRoadOperations() {
  static const auto ops = [] {
    auto p = std::make_shared<ProcessingRefStuff>();
    p->process_page = processPage;
    p->retrieve_page = retrieveAndLogPage;
    p->http_request = httpreq;
    p->status_getter = pageStatusGetter;
    return std::shared_ptr<const ProcessingRefStuff>(p);
  }();
  return ops;
}

RefType stateCheck(const RefType& ref) {
  RefType ctx1 = ref;
  ctx1.processing_stuff = pageRoadOperations();
  bool ok = false;
  try {
    ensureStatus(ctx1, "proxy:statecheck");
    loadStateFromDB(ctx1);
    ok = true;
  } catch (...) {
    printLine(std::string("loadstate exception: ") + displayCurrentException());
  }
  return ctx1.withStateValid(ok);
}

std::function<std::pair<std::string, std::string>()> pageStatusGetter(const RefType& ref, const std::string& label) {
  StatusSlotPtr slot = ref.session_data().status_slot_cell->get();
  RefType context = ref;
  return [slot, context, label]() -> std::pair<std::string, std::string> {
    const auto& conn = context.other_stuff.connection;
    const ConnectionManager* manager = conn ? conn->connchan.get() : nullptr;
    // A failure that stands is used at once, without a wait.
    std::optional<StatusValue> taken = slot->try_take();
    if (!taken) {
      if (std::optional<std::string> failure = slot->failure()) throw statusFailure(*failure);
      // A slot made without a due time waits as long as a page and its
      // status request may take.
      const auto fallback = (manager ? 2 * manager->itemTimeLimit() : std::chrono::milliseconds(360000)) +
                            std::chrono::milliseconds(1000);
      taken = slot->takeInTime(fallback);
    }
    if (!taken) {
      const std::string text = "The status of the page did not arrive in time (waiting for the status slot)";
      slot->markFailed(text);
      throw InternalError(text);
    }
    StatusValue held = std::move(*taken);
    if (held) {
      slot->put(held);
      return *held;
    }
    // A fetch of this page's status failed already: its failure stands, so
    // a game server that does not answer costs a page one wait, not one per
    // reader.
    if (std::optional<std::string> failure = slot->failure()) {
      slot->put(std::nullopt);
      throw statusFailure(*failure);
    }
    try {
      std::string text = getStatus(context);
      context.session_data().last_api_status->set(text);
      std::pair<std::string, std::string> pair{text, label};
      slot->put(pair);
      return pair;
    } catch (...) {
      slot->markFailed(displayCurrentException());
      slot->put(std::nullopt);
      throw;
    }
  };
}

}  // namespace quorvel
