// httpreq: the page request of a browser session. It queues the request on
// the connection's connection manager and returns at once with two waiters;
// the download thread follows redirects (relative ones through the same
// manager, absolute ones with singlereq) and queues one HTTP-log line per
// reply. A new-page request gives the session a fresh status slot, queues
// the page's status request right behind the page before it returns (so no
// later page gets between them) and starts the retrieval that fills the slot.
//
// The waiters may be run any number of times from any thread; each run gives
// the same page (or raises the same failure). Installed as `http_request` of
// both roads' ProcessingRefStuff.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "client/records.h"
#include "http/uri.h"
#include "base/text.h"

namespace quorvel {

// The callable inside the FetchWaiter that httpreq hands back. Work given to
// whenUnclaimed runs on a thread of its own once the page's reply is in and
// nobody has started taking it (as the download itself then does); when
// somebody has, the work is dropped. A caller with work that must run even
// when nobody waits (the page processing) needs no thread of its own until
// then.
class PageFetch {
 public:
  struct Shared;
  explicit PageFetch(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  FetchedPage operator()() const;
  void whenUnclaimed(std::function<void()> work) const;

 private:
  std::shared_ptr<Shared> shared_;
};

std::pair<FetchWaiter, StatusSlotWaiter> httpreq(const RefType& ref, const Uri& uri, const std::optional<Params>& form,
                                                 bool new_page);

// The request text of an HTTP-log line: the URI text, and with a form a blank
// and the printed form with its secrets emptied (formForLog).
std::string httpLogRequestText(const Uri& uri, const std::optional<Params>& form);

}  // namespace quorvel
