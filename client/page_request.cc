#include "client/page_request.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "client/connection_manager.h"
#include "client/game_api.h"
#include "base/console_line.h"
#include "base/lazy_task.h"
#include "base/exceptions.h"
#include "base/printed_value.h"
#include "client/redirect_request.h"
#include "http/request_builder.h"
#include "http/timed_socket.h"
#include "base/threads.h"
#include "client/text_logs.h"

namespace quorvel {

namespace {

// The download's result: the page and the status slot that belongs to it.
struct Outcome {
  FetchedPage page;
  StatusSlotPtr slot;
};
// Run once, by the first waiter or else by the download thread; then only read.
using OutcomeCell = LazyTask<Outcome>;

std::string displayOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (...) {
    return displayCurrentException();
  }
}

std::pair<FetchWaiter, StatusSlotWaiter> request(const RefType& ref, const Uri& uri, const std::optional<Params>& form,
                                                 bool new_page, int redirects_left);

}  // namespace

struct PageFetch::Shared {
  std::shared_ptr<OutcomeCell> outcome;
  std::chrono::milliseconds outcome_limit{0};
  Uri absolute;

  std::mutex mutex;
  bool delivered = false;  // the reply is in
  bool unclaimed = false;  // ... and nobody had started taking it
  std::vector<std::function<void()>> then;

  const Outcome& waited() {
    if (const Outcome* o = outcome->getWithin(outcome_limit)) return *o;
    throw HttpRequestException(absolute.path(), "no outcome within " + std::to_string(outcome_limit.count()) +
                                                    " ms while waiting for the page");
  }

  // On the thread that delivered the reply.
  void replyIn() {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard<std::mutex> lock(mutex);
      delivered = true;
      unclaimed = !outcome->started();
      if (unclaimed) work.swap(then);
      then.clear();  // what it held (a waiter's own cell) goes with it
    }
    if (!unclaimed) return;
    startThread("httpreq download", [cell = outcome, work = std::move(work)] {
      cell->runUnlessStarted();
      for (const std::function<void()>& w : work) w();
    });
  }
};

FetchedPage PageFetch::operator()() const { return shared_->waited().page; }

void PageFetch::whenUnclaimed(std::function<void()> work) const {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (!shared_->delivered) {
      shared_->then.push_back(std::move(work));
      return;
    }
    if (!shared_->unclaimed) return;
  }
  startThread("page processing", std::move(work));
}

namespace {

// Queues the status request of the page `uri` (right behind it) and starts
// the retrieval that puts its outcome into `slot`.
void startStatusRetrieval(const RefType& ref, const Uri& uri, const StatusSlotPtr& slot) {
  // Queued here, on the caller's thread, so that no later page of the road
  // gets between the page and its status.
  std::function<std::string()> status = getStatusAsync(ref);
  auto last_api_status = ref.session_data().last_api_status;
  startThread("status retrieval", [slot, status, last_api_status, label = "dl:" + uri.text()] {
    StatusValue value;
    struct Filled {
      const StatusSlotPtr& slot;
      StatusValue& value;
      ~Filled() { slot->try_put(value); }
    } filled{slot, value};
    try {
      std::string text = status();
      if (last_api_status) last_api_status->set(text);
      value = std::make_pair(std::move(text), label);
    } catch (const ConnectionException& e) {
      printLine(std::string("status retrieval connection error: ") + e.what());
      slot->markFailed(e.what());
    } catch (...) {
      slot->markFailed(displayCurrentException());
      throw;
    }
  });
}

Outcome download(const RefType& ref, const Uri& uri, const std::optional<Params>& form, bool new_page,
                 int redirects_left, const Uri& absolute, const std::shared_ptr<ReplySlot>& reply_slot,
                 Deadline reply_due, const StatusSlotPtr& slot, TimePoint t0) {
  const ConnectionType& conn = ref.connection();
  ReplyOutcome outcome;
  try {
    const auto left = std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(
                                                                 reply_due - std::chrono::steady_clock::now()));
    outcome = takeReply(*reply_slot, left, absolute);
  } catch (...) {
    printLine("httpreq read exception for " + absolute.path() + ": " + displayCurrentException());
    throw;
  }
  if (outcome.failure) throw HttpRequestException(absolute.path(), displayOf(outcome.failure));
  HttpReply& reply = *outcome.reply;

  const TimePoint t1 = logNow();
  const TimePoint prev = conn.last_request_time ? conn.last_request_time->get() : t1;
  if (conn.last_request_time) conn.last_request_time->set(t1);
  log_http_request(ref, httpLogRequestText(uri, form), std::max(t0, prev), t1);

  if (reply.code / 100 != 3) {
    return Outcome{FetchedPage{std::move(reply.body), reply.uri, std::move(reply.headers)}, slot};
  }

  const std::string* location = nullptr;
  Params kept;
  for (const auto& h : reply.headers) {
    if (h.first == "Location" && !location) location = &h.second;
    if (h.first == "Location" || h.first == "Set-Cookie") kept.push_back(h);
  }
  if (!location) throw InternalError("Error parsing redirect: No location header");
  if (redirects_left <= 0) {
    throw InternalError("Too many redirects (more than " + std::to_string(kMaxRedirects) + ") while loading " +
                        show(uriForLog(absolute)));
  }

  // A target off the game server is fetched over a connection of its own,
  // with the cookie only on the game's host; the decision is made on the
  // resolved address, so "//otherhost/..." counts as the other host it names.
  const Uri& base = conn.server_uri;
  auto remote = [&](const Uri& target) {
    printLine("DEBUG ==> remote redirected " + show(uriForLog(reply.uri)) + " => " + show(uriForLog(target)));
    SessionValues session{sameHost(target, base) ? conn.cookie : std::nullopt, conn.user_agent, base};
    return Outcome{singlereq(target, std::nullopt, session, false, redirects_left - 1), slot};
  };
  std::optional<Uri> parsed = Uri::parse(*location);
  if (parsed && parsed->isAbsolute()) return remote(*parsed);
  const Uri target = parseLocation(*location, "KOL SERVER BUG: parse failure, invalid URL from server: ", "");
  const Uri resolved = target.resolvedAgainst(base);
  if (target.isAbsolute() || !sameServer(resolved, base)) return remote(resolved);
  auto [page_waiter, slot_waiter] = request(ref, target, std::nullopt, new_page, redirects_left - 1);
  FetchedPage page = page_waiter();
  StatusSlotPtr last_slot = slot_waiter();
  kept.insert(kept.end(), page.headers.begin(), page.headers.end());
  page.headers = std::move(kept);
  return Outcome{std::move(page), last_slot};
}

std::pair<FetchWaiter, StatusSlotWaiter> request(const RefType& ref, const Uri& uri, const std::optional<Params>& form,
                                                 bool new_page, int redirects_left) {
  const ConnectionType& conn = ref.connection();
  SessionDataType& session = ref.session_data();
  if (!conn.connchan) throw InternalError("No connection manager in this context");

  // Everything that can fail on a request of the caller's own making comes
  // before the session's slot is replaced, so that a bad target never
  // leaves a slot behind that nothing will fill.
  const TimePoint t0 = logNow();
  const Uri absolute = uri.resolvedAgainst(conn.server_uri).withFragment("");
  // The session cookie belongs to the game's host; a request that names
  // another one (such as a browser path "//otherhost/...") goes without it.
  const std::optional<std::string> cookie = sameHost(absolute, conn.server_uri) ? conn.cookie : std::nullopt;
  auto [request_uri, built] = buildRequest(conn.user_agent, cookie, absolute, form, true);
  auto reply_slot = std::make_shared<ReplySlot>();

  StatusSlotPtr slot;
  if (!new_page) {
    slot = session.status_slot_cell->get();
  } else {
    // Empty until this page's status retrieval fills it, so that a reader
    // (the page-load log) waits for the status instead of finding nothing.
    slot = std::make_shared<StatusSlot>();
    session.status_slot_cell->set(slot);
  }
  // Asked before the send, so that the backup the reply may start finds
  // everything in place: the page itself counts as one more.
  const std::chrono::milliseconds reply_limit = conn.connchan->outcomeLimit(1);
  const Deadline reply_due = std::chrono::steady_clock::now() + reply_limit;
  // The first waiter to come runs the download itself, so the reply goes
  // from the connection's reader straight to the thread that wants it. When
  // the reply arrives and nobody has started it, a thread of its own runs
  // it, so the reply is taken, logged and followed even when nobody waits.
  auto shared = std::make_shared<PageFetch::Shared>();
  shared->outcome = std::make_shared<OutcomeCell>(
      [=] { return download(ref, uri, form, new_page, redirects_left, absolute, reply_slot, reply_due, slot, t0); });
  // A redirect chain and a hop off the game server each keep their own
  // limits; a waiter for the outcome allows them all.
  shared->outcome_limit = (redirects_left + 1) * (reply_limit + conn.connchan->itemTimeLimit()) +
                          std::chrono::duration_cast<std::chrono::milliseconds>(kSingleExchangeLimits.total);
  shared->absolute = absolute;
  SendItem item{request_uri, std::move(built), reply_slot, ref, conn.without_effect && !form};
  item.on_delivered = [shared] { shared->replyIn(); };
  // The manager's send never fails; once the page is queued, a retrieval
  // that cannot start leaves the slot full and holding nothing, so that the
  // next reader fetches the status itself, and the page goes on.
  conn.connchan->send(std::move(item));
  if (new_page) {
    try {
      startStatusRetrieval(ref, uri, slot);
      // Due when the page's reply and its status request's behind it are.
      slot->setDueBy(std::chrono::steady_clock::now() + conn.connchan->outcomeLimit());
    } catch (...) {
      printLine("status retrieval not started: " + displayCurrentException());
      slot->try_put(StatusValue{});
    }
  }
  FetchWaiter page_waiter = PageFetch(shared);
  StatusSlotWaiter slot_waiter = [shared] { return shared->waited().slot; };
  return {std::move(page_waiter), std::move(slot_waiter)};
}

}  // namespace

std::string httpLogRequestText(const Uri& uri, const std::optional<Params>& form) {
  std::string text = show(uriForLog(uri));
  if (form) {
    // Appended piece by piece: g++ 12 warns (-Wrestrict, a false positive) on
    // a chain of temporaries that starts with a literal.
    text += ' ';
    text += showForm(formForLog(uri, *form));
  }
  return text;
}

std::pair<FetchWaiter, StatusSlotWaiter> httpreq(const RefType& ref, const Uri& uri, const std::optional<Params>& form,
                                                 bool new_page) {
  return request(ref, uri, form, new_page, kMaxRedirects);
}

}  // namespace quorvel
