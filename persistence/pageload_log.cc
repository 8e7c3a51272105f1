/*
 * Turns one processed page into a row of the page-load table. log_page_result checks the session
 * on the calling thread and gathers a LogItem; print_log_msg moves it into a job for the log
 * database, and that job prints the columns and runs the INSERT. An absent state snapshot is
 * therefore noticed in the job, not by the caller of log_page_result.
 */
#include "persistence/pageload_log.h"

#include <utility>
#include <vector>

#include "base/console_line.h"
#include "persistence/db_query.h"
#include "base/exceptions.h"
#include "base/text.h"
#include "http/uri.h"
#include "client/records.h"

namespace quorvel {

// The ten placeholders are filled by position from pageloadColumns, so a column added or moved
// here must change there too.
const char* const kInsertPageloadSql =
    "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, requestedurl, "
    "parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

std::optional<std::string> pageloadParametersColumn(const std::optional<Params>& parameters) {
  if (!parameters) return std::nullopt;
  // The caller's list is const, so a copy is blanked. Each pair of that exact name is emptied,
  // duplicates included: user=ann, password=abc is logged as user=ann and password with an empty
  // text.
  Params logged = *parameters;
  // A password never reaches the log; the pair keeps its name and place.
  for (auto& [name, value] : logged)
    if (name == "password") value.clear();
  return show(logged);
}

std::vector<std::optional<std::string>> pageloadColumns(const LogItem& row) {
  if (!row.statebefore || !row.stateafter) throw InternalError("Invalid state while logging");
  return {show(row.time),
          row.statusbefore,
          row.statusafter,
          showStateTables(*row.statebefore),
          showStateTables(*row.stateafter),
          row.sessionid,
          show(row.requestedurl),
          pageloadParametersColumn(row.parameters),
          show(row.retrievedurl),
          row.pagetext.str()};
}

namespace {

void requireSessionValue(const RefType& ref, const std::string& key) {
  // An invalid state only prints a line here; control still goes on to getState.
  if (!ref.state_valid) printLine("State invalid while logging and trying to get session state");
  if (!getState(ref, "session", key)) throw InternalError("Session state has no " + key);
}

}  // namespace

void log_page_result(const RefType& ref, const std::string& statusbefore, const LocalTime& time,
                     std::shared_ptr<const StateTables> statebefore, const Uri& requestedurl,
                     const std::optional<Params>& parameters, const Uri& retrievedurl, const PageText& pagetext,
                     const std::string& statusafter, std::shared_ptr<const StateTables> stateafter) {
  requireSessionValue(ref, "character");
  requireSessionValue(ref, "ascension number");
  auto session_id = sessionIdFromCookie(ref.connection().cookie);
  if (!session_id) throw InternalError("No session id in the cookie");
  // Filled by position: the two statuses have the same type, as do the two snapshots, so their
  // order needs care.
  LogItem row{time,         statusbefore, statusafter, std::move(statebefore), std::move(stateafter),
              *session_id, requestedurl, parameters,  retrievedurl,           pagetext};
  print_log_msg(ref, std::move(row));
}

void print_log_msg(const RefType& ref, LogItem row) {
  // The job owns the row, because it may run after this function and its parameter are gone.
  ref.session_data().with_log_db(ref, [row = std::move(row)](Database& db) {
    const DbParams columns = pageloadColumns(row);
    dbExecute(db, kInsertPageloadSql, columns);
  });
}

}  // namespace quorvel
