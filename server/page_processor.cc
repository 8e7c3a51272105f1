#include "server/page_processor.h"

#include "base/console_line.h"
#include "base/exceptions.h"
#include "base/lazy_task.h"
#include "base/threads.h"
#include "gamedata/message_box.h"
#include "persistence/pageload_log.h"
#include "persistence/state_tables.h"
#include "client/page_request.h"
#include "client/text_logs.h"
#include "scripting/script_runners.h"

namespace quorvel {

namespace {

void appendQueryPairs(Params& out, const Uri& uri) {
  if (auto pairs = decodeUriParams(uri)) out.insert(out.end(), pairs->begin(), pairs->end());
}

// The processing's result cell: run once, by the first waiter or else by the
// page-processing thread, then read any number of times without emptying.
using ResultCell = LazyTask<PageResult>;

PageWaiter waiterOn(std::shared_ptr<ResultCell> result) {
  return [result] { return result->get(); };
}

}  // namespace

Params combinedParameters(const Uri& uri, const std::optional<Params>& form) {
  Params out;
  appendQueryPairs(out, uri);
  if (form) out.insert(out.end(), form->begin(), form->end());
  return out;
}

Params scriptParameters(const Uri& requested, const Uri& final_uri, const std::optional<Params>& form) {
  Params out;
  appendQueryPairs(out, requested);
  Params rest = combinedParameters(final_uri, form);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::optional<Params> blankedPasswords(const std::optional<Params>& form) {
  if (!form) return std::nullopt;
  return formWithoutPasswords(*form);
}

std::shared_ptr<const StateTables> stateSnapshot(const RefType& ref) {
  if (!canReadState(ref)) return nullptr;
  auto state = getStateRef(ref).get();
  if (!state) throw InternalError("No state loaded while taking a state snapshot");
  return tablesOf(state);
}

PageWaiter processPage(const RefType& ref, const Uri& uri, const std::optional<Params>& form) {
  auto status_before = ref.processing().status_getter(ref, "process");
  LocalTime time{std::chrono::system_clock::now()};
  auto state_before = stateSnapshot(ref);
  auto [page_waiter, slot_waiter] = ref.processing().retrieve_page(ref, uri, form);

  RefType context = ref;
  // The caller that waits first runs the processing itself, saving the
  // hand-off to another thread and back; the page-processing thread runs it
  // when nobody has, so every page is processed and logged.
  auto result = std::make_shared<ResultCell>([=, page_waiter = page_waiter, slot_waiter = slot_waiter] {
    const std::string uri_text = show(uriForLog(uri));
    PageResult out;
    try {
      FetchedPage fetched = log_time_interval(context, "fetchpage: " + uri_text, [&] { return page_waiter(); });
      Params params = scriptParameters(uri, fetched.uri, form);
      auto outcome = log_time_interval(context, "processing: " + uri_text, [&] {
        return run_process_page_lua(context, uri, fetched.uri, fetched.body, params);
      });
      auto state_after = stateSnapshot(context);
      startThread("page-load logging", [=] {
        try {
          std::string before = status_before().first;
          StatusSlotPtr slot = slot_waiter();
          StatusValue after = slot->read();
          if (!after) throw InternalError("Error getting after-page-load status");
          log_page_result(context, before, time, state_before, uriForLog(uri), blankedPasswords(form), uriForLog(fetched.uri),
                          fetched.body, after->first, state_after);
        } catch (const ConnectionException& e) {
          printLine(std::string("processpage logging error: ") + e.what());
        }
      });
      if (outcome.ok()) {
        out = PageResult{true, FetchedPage{std::move(outcome.value()), fetched.uri, fetched.headers}};
      } else {
        const ScriptFailure& f = outcome.failure();
        printLine(std::string("Error processing page[") + uri_text + "]: " + f.message + "\n" + f.traceback);
        std::string box = "process-page.lua error: " + f.message + "\n" + f.traceback;
        out = PageResult{false, FetchedPage{add_error_message_to_page(box, fetched.body.str()), fetched.uri, fetched.headers}};
      }
    } catch (...) {
      std::string text = displayCurrentException();
      printLine(std::string("Exception while processing page[") + uri_text + "]: " + text);
      out = PageResult{false, FetchedPage{add_error_message_to_page("process-page.lua exception: " + text,
                                                                    "{ Quorvel page processing. }"),
                                          pathToUri("/error"), {}}};
    }
    return out;
  });
  // Every page is processed and logged, even when nobody waits for it: when
  // its reply comes in untaken, or at once where the road's own fetch cannot
  // say when that is.
  auto backup = [result] { result->runUnlessStarted(); };
  if (const PageFetch* fetch = page_waiter.target<PageFetch>()) {
    fetch->whenUnclaimed(backup);
  } else {
    startThread("page processing", backup);
  }
  return waiterOn(result);
}

std::pair<FetchWaiter, StatusSlotWaiter> retrieveAndLogPage(const RefType& ref, const Uri& uri,
                                                            const std::optional<Params>& form) {
  log_retrieved_file(ref, show(uriForLog(uri)), blankedPasswords(form));
  // The download runs even when nobody waits for it: httpreq's own download
  // thread takes the reply when it arrives and no waiter has started on it.
  return ref.processing().http_request(ref, uri, form, true);
}

PageWaiter chatProcessPage(const RefType& ref, const Uri& uri, const std::optional<Params>& form) {
  FetchWaiter fetch = ref.processing().retrieve_page(ref, uri, form).first;
  return [fetch] { return PageResult{true, fetch()}; };
}

std::pair<FetchWaiter, StatusSlotWaiter> retrieveChatPage(const RefType& ref, const Uri& uri,
                                                          const std::optional<Params>& form) {
  return ref.processing().http_request(ref, uri, form, false);
}

}  // namespace quorvel
