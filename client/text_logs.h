// The four text logs and the log queue.
//
// No writer touches a log file itself: every line becomes a LogAction queued
// on a log channel of the request's LogRefStuff, and the single log-action
// thread (startLogActionThread) runs the actions one after another, so a
// caller never waits for file output. Lines for the Lua, timing and
// files-downloaded logs go on `log_chan` (the discarding channel for chat and
// icon requests); HTTP-log lines always go on `main_log_chan`.
//
// Every function here is safe for concurrent use and raises nothing of its
// own; the timed wrappers pass on the failure of the action they run.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/cells.h"
#include "base/exceptions.h"
#include "base/printed_value.h"
#include "client/records.h"
#include "http/uri.h"
#include "base/text.h"

namespace quorvel {

// An append-only text file written in whole lines. Safe for concurrent use,
// though in the server only the log-action thread writes. writeLine writes
// at once; the log-action thread instead gathers the lines of one wake with
// appendPending and hands them to the file in one write call (flushPending).
class TextLog {
 public:
  // Opens (creating when missing, never truncating) `path` for appending.
  // Fails with std::system_error: "<path>: openFile: <system's error text>".
  static std::shared_ptr<TextLog> openForAppend(const std::string& path);
  // A log that keeps its lines in memory; for tests and for handles that
  // nobody reads.
  static std::shared_ptr<TextLog> inMemory();

  ~TextLog();
  TextLog(const TextLog&) = delete;
  TextLog& operator=(const TextLog&) = delete;

  // Writes `line` and a line feed now; fails with std::system_error.
  void writeLine(const std::string& line);
  // Keeps `line` and a line feed for the next flushPending (an in-memory log
  // takes it at once). True when nothing was pending before.
  bool appendPending(const std::string& line);
  // Writes every pending line in one call; fails with std::system_error, and
  // the lines it held are dropped (as a failed writeLine drops its line).
  void flushPending();
  // Everything written so far (in-memory logs only; empty for files).
  std::string contents() const;
  // How many writes reached the file so far.
  std::size_t writeCalls() const;

 private:
  TextLog() = default;
  void writeLocked(const std::string& text);
  mutable std::mutex mutex_;
  int fd_ = -1;  // owned; -1 for an in-memory log
  std::string memory_;
  std::string pending_;
  std::size_t write_calls_ = 0;
};

enum class LogFile { FilesDownloaded, Timing, Lua, Http };

// ---- the clock of the log lines (injectable for tests) ----
using LogClock = std::function<TimePoint()>;
// Replaces the clock that every log operation reads; an empty function
// restores the system clock. Safe for concurrent use.
void setLogClock(LogClock clock);
TimePoint logNow();
// show(t), as the log lines print their moments; cheap for many moments of
// one second.
std::string logTimeText(TimePoint t);

// ---- the log-action thread ----
// Starts a detached thread that runs every action of `chan` in order,
// forever; a failing action is printed as "writelog error: " + its text and
// the thread goes on. The lines queued by log_line_to_file and
// log_http_request reach each file in one write per wake; every other action
// runs only after the lines queued before it are in their files.
void startLogActionThread(std::shared_ptr<LogChan> chan);
// Starts a detached thread that takes every action off `chan` and drops it.
void startDiscardingThread(std::shared_ptr<LogChan> chan);
// Waits until every action queued on `chan` before this call has been run
// (or dropped) by its thread, at most `limit`; true when it got there. Used
// at shutdown so that queued lines reach their files.
bool drainLogChannel(LogChan& chan, std::chrono::milliseconds limit);

// ---- secrets in logged forms ----
// The form as it may be logged: every pair named "password" keeps its name
// and place and gets the empty value.
Params formWithoutPasswords(const Params& form);
// The same, and for a form posted to the path "/login.php" every value
// except that of "loginname" is emptied too.
Params formForLog(const Uri& target, const Params& form);
// The URI as it may be logged or printed: every query pair whose name
// (decoded as the game decodes it) is "password" keeps its name as written
// and gets the empty value; everything else is unchanged. Show the result
// with show(), which also hides a password of the user information.
Uri uriForLog(const Uri& uri);
// Printed forms: [("a","1"),("b","2")], and Nothing / Just [...].
std::string showForm(const Params& form);
std::string showOptionalForm(const std::optional<Params>& form);

// ---- queueing ----
void enqueue_log_line(const RefType& ref, LogAction action);
void log_line_to_file(const RefType& ref, LogFile which, std::string line);
void log_timing_line(const RefType& ref, std::string line);

// Elapsed milliseconds from `earlier` to `later` (negative when reversed).
double elapsed_ms(TimePoint earlier, TimePoint later);

// "label: <URI text>" on the timing log.
void log_time_url(const RefType& ref, const std::string& label, const Uri& uri);
// One files-downloaded line: `subject` unchanged, two blanks, the printed
// parameters with every "password" value emptied. The request worker passes
// showText("proxy:" + uri text); the page road's raw fetch the URI text.
void log_retrieved_file(const RefType& ref, const std::string& subject, const std::optional<Params>& params);
// The same for a form sent to `target`: a form posted to "/login.php" keeps
// only its login name (formForLog).
void log_retrieved_file(const RefType& ref, const std::string& subject, const std::optional<Params>& params,
                        const Uri& target);
// One HTTP-log line on `main_log_chan`:
// "[%-35s] %s [%8.1fms] %s" (printed now, conn_label, end - start, text).
// `text` must already have its secrets removed (see formForLog).
void log_http_request(const RefType& ref, const std::string& text, TimePoint start, TimePoint end);

// Both take a debug text and write nothing anywhere: the text is dropped.
// Callers pass debug texts at many places; none of them is kept.
void debug_log_message(const std::string& text);
void debug_log(const RefType& ref, const std::string& text);

namespace text_logs_detail {
void queueLuaLine(const RefType& ref, double ms, const std::string& label);
// Queues the start line and raises the depth; yields the indentation depth.
std::int64_t openInterval(const RefType& ref, const std::string& label, TimePoint t0);
void closeInterval(const RefType& ref, const std::string& label, std::int64_t depth, TimePoint t0);
void failInterval(const RefType& ref, const std::string& label);  // prints "log:" line, lowers the depth
void printHttpFailure(const std::string& label);                  // the "log_http:" line
}  // namespace text_logs_detail

// Runs `action` and queues "[%8.1fms] label" on the Lua log; a failure
// passes through and leaves no line.
template <typename F>
auto log_timed_action(const RefType& ref, const std::string& label, F&& action) -> decltype(action()) {
  const TimePoint t0 = logNow();
  if constexpr (std::is_void_v<decltype(action())>) {
    action();
    text_logs_detail::queueLuaLine(ref, elapsed_ms(t0, logNow()), label);
  } else {
    auto result = action();
    text_logs_detail::queueLuaLine(ref, elapsed_ms(t0, logNow()), label);
    return result;
  }
}

// Runs `action` between a start and an end line on the timing log, indented
// by the server-wide interval depth. On failure prints
// "log:" + label + " exception: " + the failure, writes no end line,
// restores the depth and raises the same failure again.
template <typename F>
auto log_time_interval(const RefType& ref, const std::string& label, F&& action) -> decltype(action()) {
  const TimePoint t0 = logNow();
  const std::int64_t depth = text_logs_detail::openInterval(ref, label, t0);
  try {
    if constexpr (std::is_void_v<decltype(action())>) {
      action();
      text_logs_detail::closeInterval(ref, label, depth, t0);
    } else {
      auto result = action();
      text_logs_detail::closeInterval(ref, label, depth, t0);
      return result;
    }
  } catch (...) {
    text_logs_detail::failInterval(ref, label);
    throw;
  }
}

// Runs `action`; a failure is printed as "log_http:" + label +
// " exception: " + its display text and raised again. `number` has no effect.
template <typename F>
auto log_http_at(const RefType& /*ref*/, int /*number*/, const std::string& label, F&& action)
    -> decltype(action()) {
  try {
    return action();
  } catch (...) {
    text_logs_detail::printHttpFailure(label);
    throw;
  }
}

template <typename F>
auto log_http(const RefType& ref, const std::string& label, F&& action) -> decltype(action()) {
  return log_http_at(ref, 10, label, std::forward<F>(action));
}

}  // namespace quorvel
