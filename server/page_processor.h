// The page processor: every game page a browser or a script asks for is
// fetched, run through process-page.lua and recorded in the page-load log.
// The fetch, the script and the logging run on threads of their own; callers
// get a waiter that yields the result once it is there, any number of times.
#pragma once

#include <optional>

#include "client/records.h"

namespace quorvel {

// Never raises what the fetch or the script causes: those become a failed
// PageResult with a red message box.
PageWaiter processPage(const RefType& ref, const Uri& uri, const std::optional<Params>& form);
// The page road's raw fetch: logs the files-downloaded line, fetches as a
// new page and keeps the download going even when nobody waits for it.
std::pair<FetchWaiter, StatusSlotWaiter> retrieveAndLogPage(const RefType& ref, const Uri& uri,
                                                            const std::optional<Params>& form);
// The chat road's operations: the fetched page unchanged, no status slot.
PageWaiter chatProcessPage(const RefType& ref, const Uri& uri, const std::optional<Params>& form);
std::pair<FetchWaiter, StatusSlotWaiter> retrieveChatPage(const RefType& ref, const Uri& uri,
                                                          const std::optional<Params>& form);

// The session's state tables, or null when the context's state cannot be read.
std::shared_ptr<const StateTables> stateSnapshot(const RefType& ref);

// The query pairs of `uri`, then the form pairs; order and duplicates kept.
Params combinedParameters(const Uri& uri, const std::optional<Params>& form);
// The query pairs of `requested`, then those of `final_uri`, then the form.
Params scriptParameters(const Uri& requested, const Uri& final_uri, const std::optional<Params>& form);
// The form as it may be logged or stored: every "password" value emptied.
std::optional<Params> blankedPasswords(const std::optional<Params>& form);

}  // namespace quorvel
