#include "client/text_logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "base/console_line.h"
#include "base/system_error.h"
#include "base/threads.h"

namespace quorvel {

namespace {

constexpr std::chrono::milliseconds kLogGatherPause{2};

std::mutex& clockMutex() {
  static std::mutex m;
  return m;
}

LogClock& clockSlot() {
  static LogClock clock;
  return clock;
}

// Whether a clock other than the system clock is set; written under
// clockMutex().
std::atomic<bool>& clockReplaced() {
  static std::atomic<bool> replaced{false};
  return replaced;
}

// printf's %s stops at a NUL byte; labels and URIs never hold one, but page
// text might reach a log through a label, so pad by hand where it matters.
std::string padRight(const std::string& text, std::size_t width) {
  if (text.size() >= width) return text;
  return text + std::string(width - text.size(), ' ');
}

std::string msField(const char* format, double ms) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, ms);
  return buf;
}

std::shared_ptr<TextLog> handleFor(const GlobalRefStuff& g, LogFile which) {
  switch (which) {
    case LogFile::FilesDownloaded:
      return g.files_downloaded_log;
    case LogFile::Timing:
      return g.timing_log;
    case LogFile::Lua:
      return g.lua_log;
    case LogFile::Http:
      return g.http_log;
  }
  return nullptr;
}

// The moment, depth and mark of an interval's timing line, turned into text
// by the log thread rather than by the thread being timed.
struct IntervalStamp {
  TimePoint at;
  std::int64_t depth = 0;
  char mark = '>';                // '>' opens the interval, '<' closes it
  std::optional<double> elapsed;  // milliseconds, on a closing line
};

// One line for one of the four logs. A type of its own, so that the
// log-action thread can tell it from other actions and gather it.
struct WriteLine {
  std::shared_ptr<GlobalRefStuff> global;
  LogFile which;
  std::string line;  // the whole line, or an interval line's label
  std::optional<IntervalStamp> stamp;

  std::shared_ptr<TextLog> log() const {
    std::shared_ptr<TextLog> log = global ? handleFor(*global, which) : nullptr;
    if (!log) throw InternalError("Log file is not open");
    return log;
  }
  std::string text() const {
    if (!stamp) return line;
    std::string out = "  [";
    out += padRight(logTimeText(stamp->at), 35);
    out += ' ';
    out.append(static_cast<std::size_t>(stamp->depth > 0 ? stamp->depth : 0), ':');
    out += stamp->mark;
    out += "] ";
    out += line;
    if (stamp->elapsed) {
      out += " (";
      out += msField("%7.1f", *stamp->elapsed);
      out += "ms)";
    }
    return out;
  }
  void operator()() const { log()->writeLine(text()); }
};

LogAction writeAction(const std::shared_ptr<GlobalRefStuff>& global, LogFile which, std::string line,
                      std::optional<IntervalStamp> stamp = std::nullopt) {
  return WriteLine{global, which, std::move(line), std::move(stamp)};
}

void printWriteFailure() {
  try {
    printLine("writelog error: " + displayCurrentException());
  } catch (...) {
  }
}

}  // namespace

// ---------------------------------------------------------------- TextLog

std::shared_ptr<TextLog> TextLog::openForAppend(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throwErrno(path + ": openFile");
  std::shared_ptr<TextLog> log(new TextLog());
  log->fd_ = fd;
  return log;
}

std::shared_ptr<TextLog> TextLog::inMemory() { return std::shared_ptr<TextLog>(new TextLog()); }

TextLog::~TextLog() {
  if (fd_ >= 0) ::close(fd_);
}

void TextLog::writeLocked(const std::string& text) {
  ++write_calls_;
  const char* data = text.data();
  std::size_t size = text.size();
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwSystemError(errno, "hPutStr");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void TextLog::writeLine(const std::string& line) {
  appendPending(line);
  flushPending();
}

bool TextLog::appendPending(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) {
    memory_ += line;
    memory_ += '\n';
    return false;
  }
  const bool first = pending_.empty();
  pending_ += line;
  pending_ += '\n';
  return first;
}

void TextLog::flushPending() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_.empty()) return;
  std::string text;
  text.swap(pending_);
  writeLocked(text);
}

std::string TextLog::contents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return memory_;
}

std::size_t TextLog::writeCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return write_calls_;
}

// ------------------------------------------------------------------ clock

void setLogClock(LogClock clock) {
  std::lock_guard<std::mutex> lock(clockMutex());
  clockReplaced().store(static_cast<bool>(clock));
  clockSlot() = std::move(clock);
}

TimePoint logNow() {
  // The system clock needs neither the lock nor a copy of the function.
  if (!clockReplaced().load()) return std::chrono::system_clock::now();
  LogClock clock;
  {
    std::lock_guard<std::mutex> lock(clockMutex());
    clock = clockSlot();
  }
  return clock ? clock() : std::chrono::system_clock::now();
}

std::string logTimeText(TimePoint t) {
  using namespace std::chrono;
  // Lines come in bursts within one second: the calendar part is printed
  // once per second and thread, the fraction for each line.
  struct SecondText {
    bool valid = false;
    sys_seconds second;
    std::string text;  // show(second) without its " UTC"
  };
  static thread_local SecondText cached;
  const auto micros = floor<microseconds>(t);
  const auto second = floor<seconds>(micros);
  if (!cached.valid || cached.second != second) {
    std::string whole = show(TimePoint(second));
    constexpr std::string_view kZone = " UTC";
    // A moment show() prints some other way is not cached.
    if (whole.size() < kZone.size() || whole.compare(whole.size() - kZone.size(), kZone.size(), kZone) != 0) {
      return show(t);
    }
    whole.resize(whole.size() - kZone.size());
    cached = SecondText{true, second, std::move(whole)};
  }
  const auto fraction = (micros - second).count();
  std::string out;
  out.reserve(cached.text.size() + 12);
  out += cached.text;
  if (fraction != 0) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06d", static_cast<int>(fraction));
    std::size_t n = 6;
    while (digits[n - 1] == '0') --n;
    out += '.';
    out.append(digits, n);
  }
  out += " UTC";
  return out;
}

// ------------------------------------------------------------ the threads

void startLogActionThread(std::shared_ptr<LogChan> chan) {
  startThread("log actions", [chan] {
    for (;;) {
      // Everything queued at one wake, in order. Log lines are gathered per
      // file and written together; any other action may look at the files
      // (a drain, a test), so the lines before it are written first.
      std::deque<LogAction> batch;
      try {
        batch = chan->read_all();
      } catch (...) {
        printWriteFailure();
        continue;
      }
      std::vector<std::shared_ptr<TextLog>> pending;
      const auto flush = [&pending] {
        for (const std::shared_ptr<TextLog>& log : pending) {
          try {
            log->flushPending();
          } catch (...) {
            printWriteFailure();
          }
        }
        pending.clear();
      };
      for (LogAction& action : batch) {
        try {
          if (const WriteLine* write = action.target<WriteLine>()) {
            std::shared_ptr<TextLog> log = write->log();
            if (log->appendPending(write->stamp ? write->text() : write->line)) pending.push_back(std::move(log));
          } else {
            flush();
            if (action) action();
          }
        } catch (...) {
          printWriteFailure();
        }
        action = nullptr;
      }
      flush();
      batch.clear();
      // Lines come in bursts, dozens per page: letting them gather for a
      // moment wakes this thread once per burst instead of once per line,
      // and spares the writers the wake-up calls meanwhile (they wake it
      // only when it waits).
      std::this_thread::sleep_for(kLogGatherPause);
    }
  });
}

void startDiscardingThread(std::shared_ptr<LogChan> chan) {
  startThread("discarded log actions", [chan] {
    for (;;) {
      try {
        chan->read_all();
      } catch (...) {
      }
    }
  });
}

bool drainLogChannel(LogChan& chan, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> reached = done->get_future();
  chan.write([done] { done->set_value(); });
  return reached.wait_for(limit) == std::future_status::ready;
}

// ---------------------------------------------------------------- secrets

Params formWithoutPasswords(const Params& form) {
  Params out = form;
  for (auto& [name, value] : out) {
    if (name == "password") value.clear();
  }
  return out;
}

Params formForLog(const Uri& target, const Params& form) {
  if (target.path() != "/login.php") return formWithoutPasswords(form);
  Params out = form;
  for (auto& [name, value] : out) {
    if (name != "loginname") value.clear();
  }
  return out;
}

Uri uriForLog(const Uri& uri) {
  if (uri.query().size() <= 1) return uri;
  return uri.withQuery(blankPasswordValues(uri.query()));
}

std::string showForm(const Params& form) { return show(form); }

std::string showOptionalForm(const std::optional<Params>& form) { return show(form); }

// ---------------------------------------------------------------- queueing

void enqueue_log_line(const RefType& ref, LogAction action) {
  if (ref.log_stuff.log_chan) ref.log_stuff.log_chan->write(std::move(action));
}

void log_line_to_file(const RefType& ref, LogFile which, std::string line) {
  enqueue_log_line(ref, writeAction(ref.global_stuff, which, std::move(line)));
}

void log_timing_line(const RefType& ref, std::string line) { log_line_to_file(ref, LogFile::Timing, std::move(line)); }

double elapsed_ms(TimePoint earlier, TimePoint later) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(later - earlier).count();
  // One correctly rounded division: the nearest double to the exact value.
  return static_cast<double>(ns) / 1e6;
}

void log_time_url(const RefType& ref, const std::string& label, const Uri& uri) {
  log_timing_line(ref, label + ": " + show(uriForLog(uri)));
}

void log_retrieved_file(const RefType& ref, const std::string& subject, const std::optional<Params>& params) {
  std::optional<Params> safe;
  if (params) safe = formWithoutPasswords(*params);
  log_line_to_file(ref, LogFile::FilesDownloaded, subject + "  " + showOptionalForm(safe));
}

void log_retrieved_file(const RefType& ref, const std::string& subject, const std::optional<Params>& params,
                        const Uri& target) {
  std::optional<Params> safe;
  if (params) safe = formForLog(target, *params);
  log_line_to_file(ref, LogFile::FilesDownloaded, subject + "  " + showOptionalForm(safe));
}

void log_http_request(const RefType& ref, const std::string& text, TimePoint start, TimePoint end) {
  try {
    const std::string now = logTimeText(logNow());
    const std::string label = ref.other_stuff.connection ? ref.other_stuff.connection->conn_label : "";
    // Appended piece by piece: g++ 12 warns (-Wrestrict, a false positive) on
    // a chain of temporaries that starts with a literal.
    std::string line = "[";
    line += padRight(now, 35);
    line += "] ";
    line += label;
    line += ' ';
    line += msField("[%8.1fms]", elapsed_ms(start, end));
    line += ' ';
    line += text;
    if (ref.log_stuff.main_log_chan) {
      ref.log_stuff.main_log_chan->write(writeAction(ref.global_stuff, LogFile::Http, std::move(line)));
    }
  } catch (...) {
    // A log line is never worth failing a request for.
  }
}

// Deliberately empty: debug texts are dropped.
void debug_log_message(const std::string&) {}
void debug_log(const RefType&, const std::string&) {}

namespace text_logs_detail {

void queueLuaLine(const RefType& ref, double ms, const std::string& label) {
  log_line_to_file(ref, LogFile::Lua, msField("[%8.1fms]", ms) + " " + label);
}

std::int64_t openInterval(const RefType& ref, const std::string& label, TimePoint t0) {
  std::int64_t depth = ref.global_stuff ? ref.global().interval_counter.get() : 0;
  enqueue_log_line(ref, writeAction(ref.global_stuff, LogFile::Timing, label, IntervalStamp{t0, depth, '>', {}}));
  if (ref.global_stuff) ref.global().interval_counter.update([](std::int64_t d) { return d + 1; });
  return depth;
}

void closeInterval(const RefType& ref, const std::string& label, std::int64_t depth, TimePoint t0) {
  if (ref.global_stuff) ref.global().interval_counter.update([](std::int64_t d) { return d - 1; });
  const TimePoint t1 = logNow();
  enqueue_log_line(ref, writeAction(ref.global_stuff, LogFile::Timing, label,
                                    IntervalStamp{t1, depth, '<', elapsed_ms(t0, t1)}));
}

void failInterval(const RefType& ref, const std::string& label) {
  printLine("log:" + label + " exception: " + displayCurrentException());
  if (ref.global_stuff) ref.global().interval_counter.update([](std::int64_t d) { return d - 1; });
}

void printHttpFailure(const std::string& label) {
  printLine("log_http:" + label + " exception: " + displayCurrentException());
}

}  // namespace text_logs_detail

}  // namespace quorvel
