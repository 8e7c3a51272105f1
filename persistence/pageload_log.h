// The page-load log: one row of the table `pageloads` per processed page, in
// the ascension log database of the character's current ascension.
//
// log_page_result runs on a page-processing thread of its own; the row's
// INSERT is queued on the log database's worker and not awaited. The column
// texts (including the whole page and the printed state tables) are made on
// the worker.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/printed_value.h"
#include "client/records.h"
#include "http/uri.h"
#include "persistence/state_tables.h"

namespace quorvel {

extern const char* const kInsertPageloadSql;

// The `parameters` column: the printed list of pairs, every "password" value
// printed as the empty text; absent parameters give NULL.
std::optional<std::string> pageloadParametersColumn(const std::optional<Params>& parameters);

// The ten column values of a row, in column order. Fails with InternalError
// "Invalid state while logging" when a state snapshot is absent. The page bytes
// are copied here, once; the row shares them with the page's other readers.
std::vector<std::optional<std::string>> pageloadColumns(const LogItem& row);

// Builds the row of one processed page and queues its INSERT. Fails before
// queueing when the context's state cannot be read (printing
// "State invalid while logging and trying to get session state" first), when
// the session table lacks "character" or "ascension number", or when the
// cookie carries no session id.
void log_page_result(const RefType& ref, const std::string& statusbefore, const LocalTime& time,
                     std::shared_ptr<const StateTables> statebefore, const Uri& requestedurl,
                     const std::optional<Params>& parameters, const Uri& retrievedurl, const PageText& pagetext,
                     const std::string& statusafter, std::shared_ptr<const StateTables> stateafter);

// Queues the INSERT of `row` on the session's log database and returns.
void print_log_msg(const RefType& ref, LogItem row);

}  // namespace quorvel
