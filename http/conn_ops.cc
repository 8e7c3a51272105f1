#include "http/conn_ops.h"

#include <algorithm>

#include "base/exceptions.h"

namespace quorvel {
namespace {

class StreamCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "stream"; }
  std::string message(int code) const override {
    switch (static_cast<StreamErrc>(code)) {
      case StreamErrc::end_of_file:
        return "end of file";
      case StreamErrc::line_too_long:
        return "line too long";
      case StreamErrc::closed:
        return "stream closed";
      case StreamErrc::tls_failure:
        return "TLS failure";
    }
    return "stream error";
  }
};

// The read buffer's size: heads and small bodies are read through it.
constexpr std::size_t kReadChunk = 16 * 1024;
// A block read reserves no more than this ahead of the bytes arriving.
constexpr std::size_t kReserveLimit = 16 * 1024 * 1024;
// The most one receive into a block asks for.
constexpr std::size_t kDirectReadLimit = 1024 * 1024;

void checkLineLimit(std::size_t size, std::size_t limit) {
  if (size > limit) throw streamError(StreamErrc::line_too_long, "connReadLine");
}

}  // namespace

const std::error_category& streamErrorCategory() {
  static const StreamCategory category;
  return category;
}

std::system_error streamError(StreamErrc code, const std::string& what) {
  return std::system_error(static_cast<int>(code), streamErrorCategory(), what);
}

bool isStreamError(const std::system_error& e, StreamErrc code) {
  return e.code().category() == streamErrorCategory() && e.code().value() == static_cast<int>(code);
}

// ---- The five operations ---------------------------------------------------

std::string ConnFunctionsBundle::connReadBlock(std::int64_t n) {
  if (n < 0) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "connReadBlock: negative size");
  if (n == 0) return {};
  return doReadBlock(static_cast<std::size_t>(n));
}

std::string ConnFunctionsBundle::connReadLine(std::size_t limit) { return doReadLine(limit); }
void ConnFunctionsBundle::connWrite(std::string_view text) { doWrite(text); }
void ConnFunctionsBundle::connFlush() { doFlush(); }
std::string ConnFunctionsBundle::connGetContents() { return doGetContents(); }

// ---- Plain stream ----------------------------------------------------------

PlainStream::PlainStream(std::unique_ptr<ByteTransport> transport) : transport_(std::move(transport)) {}

PlainStream::~PlainStream() = default;

void PlainStream::setReadDeadline(std::optional<Deadline> deadline) {
  std::lock_guard<std::mutex> lock(deadline_mutex_);
  read_deadline_ = deadline;
}

void PlainStream::close() {
  if (!closed_.exchange(true)) transport_->shutdownBoth();
}

void PlainStream::shutdownSend() {
  doFlush();
  transport_->shutdownSend();
}

void PlainStream::checkOpen() const {
  if (closed_.load()) throw streamError(StreamErrc::closed, "PlainStream");
}

std::optional<Deadline> PlainStream::readDeadline() {
  std::lock_guard<std::mutex> lock(deadline_mutex_);
  return read_deadline_;
}

bool PlainStream::fill() {
  checkOpen();
  const std::optional<Deadline> deadline = readDeadline();
  // The buffer keeps its full size; only read_end_ moves, so a refill does
  // not clear bytes that the read then overwrites.
  if (read_buffer_.size() < kReadChunk) read_buffer_.resize(kReadChunk);
  read_pos_ = 0;
  read_end_ = 0;
  read_end_ = transport_->receive(read_buffer_.data(), read_buffer_.size(), deadline);
  return read_end_ > 0;
}

std::string PlainStream::doReadBlock(std::size_t n) {
  std::lock_guard<std::mutex> lock(read_mutex_);
  checkOpen();
  std::string out;
  // Room for the whole block at once, up to a bound: a length a peer merely
  // claims must not reserve memory it never sends.
  out.reserve(std::min(n, kReserveLimit));
  std::size_t buffered = std::min(n, read_end_ - read_pos_);
  out.append(read_buffer_, read_pos_, buffered);
  read_pos_ += buffered;
  // What is left of a large block is received straight into it, in reads as
  // large as the transport gives; a small rest goes through the buffer, which
  // may then keep what follows the block. The block grows ahead of the reads
  // and is cut to what arrived at the end, so each byte is cleared once,
  // however small the reads.
  std::size_t have = out.size();
  bool ended = false;
  while (n - have >= kReadChunk) {
    checkOpen();
    const std::size_t want = std::min(n - have, kDirectReadLimit);
    if (out.size() < have + want) out.resize(have + want);
    std::size_t got = 0;
    try {
      got = transport_->receive(out.data() + have, want, readDeadline());
    } catch (...) {
      out.resize(have);
      throw;
    }
    have += got;
    if (got == 0) {
      ended = true;
      break;
    }
  }
  out.resize(have);
  if (ended) return out;
  while (out.size() < n) {
    if (!fill()) break;
    std::size_t take = std::min(n - out.size(), read_end_);
    out.append(read_buffer_, 0, take);
    read_pos_ = take;
  }
  return out;
}

std::string PlainStream::doReadLine(std::size_t limit) {
  std::lock_guard<std::mutex> lock(read_mutex_);
  checkOpen();
  std::string line;
  while (true) {
    if (read_pos_ == read_end_ && !fill()) {
      if (line.empty()) throw streamError(StreamErrc::end_of_file, "connReadLine");
      checkLineLimit(line.size() + 1, limit);
      line += '\n';
      last_line_cut_.store(true);
      return line;
    }
    std::size_t lf = std::string_view(read_buffer_.data(), read_end_).find('\n', read_pos_);
    std::size_t end = lf == std::string::npos ? read_end_ : lf + 1;
    line.append(read_buffer_, read_pos_, end - read_pos_);
    read_pos_ = end;
    checkLineLimit(line.size(), limit);
    if (lf != std::string::npos) {
      last_line_cut_.store(false);
      return line;
    }
  }
}

void PlainStream::doWrite(std::string_view text) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  checkOpen();
  write_buffer_.append(text);
}

void PlainStream::doFlush() {
  std::lock_guard<std::mutex> lock(write_mutex_);
  checkOpen();
  if (write_buffer_.empty()) return;
  transport_->send(write_buffer_);
  write_buffer_.clear();
}

void PlainStream::flushWith(std::string_view tail) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  checkOpen();
  if (tail.empty()) {
    if (!write_buffer_.empty()) transport_->send(write_buffer_);
  } else if (write_buffer_.empty()) {
    transport_->send(tail);
  } else {
    transport_->sendBoth(write_buffer_, tail);
  }
  write_buffer_.clear();
}

std::string PlainStream::doGetContents() {
  std::string out;
  try {
    std::lock_guard<std::mutex> lock(read_mutex_);
    checkOpen();
    while (true) {
      out.append(read_buffer_, read_pos_, read_end_ - read_pos_);
      read_pos_ = read_end_;
      if (!fill()) break;
    }
  } catch (...) {
    close();
    throw;
  }
  close();
  return out;
}

// ---- SslConn ---------------------------------------------------------------

SslConn::SslConn(std::unique_ptr<TlsChannel> tls_context) : tls_context_(std::move(tls_context)) {}

std::vector<std::string> SslConn::pendingOutput() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_output_;
}

std::string SslConn::inputBuffer() {
  std::lock_guard<std::mutex> lock(mutex_);
  return input_buffer_;
}

std::string SslConn::doReadLine(std::size_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string collected;
  std::string buffer = input_buffer_;
  while (true) {
    if (buffer.empty()) buffer = tls_context_->receiveBlock();
    std::size_t lf = buffer.find('\n');
    if (lf == std::string::npos) {
      collected += buffer;
      buffer.clear();
      checkLineLimit(collected.size(), limit);
      continue;
    }
    collected.append(buffer, 0, lf + 1);
    checkLineLimit(collected.size(), limit);
    input_buffer_ = buffer.substr(lf + 1);
    return collected;
  }
}

std::string SslConn::doReadBlock(std::size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string collected;
  std::string buffer = input_buffer_;
  while (collected.size() < n) {
    if (buffer.empty()) buffer = tls_context_->receiveBlock();
    std::size_t take = std::min(n - collected.size(), buffer.size());
    collected.append(buffer, 0, take);
    buffer.erase(0, take);
  }
  input_buffer_ = std::move(buffer);
  return collected;
}

void SslConn::doWrite(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_output_.emplace_back(text);
}

void SslConn::doFlush() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string all;
  for (const std::string& chunk : pending_output_) all += chunk;
  if (!all.empty()) tls_context_->send(all);
  pending_output_.clear();
}

std::string SslConn::doGetContents() { throw UserError("SslConn:connGetContents should not be called"); }

// ---- Browser connection ----------------------------------------------------

void closeConnection(PlainStream& conn, std::chrono::milliseconds drain_limit) {
  try {
    conn.connFlush();
  } catch (const std::exception&) {
  }
  try {
    conn.shutdownSend();
  } catch (const std::exception&) {
  }
  // A browser that keeps its side open must not hold this thread: drain with
  // a deadline. Unread bytes at the close would make it a reset, which can
  // cost the browser the answer it has not read yet; blocks, not lines, so a
  // body without line feeds is drained like any other.
  conn.setReadDeadline(std::chrono::steady_clock::now() + drain_limit);
  try {
    constexpr std::int64_t kDrainBlock = 64 * 1024;
    while (conn.connReadBlock(kDrainBlock).size() == static_cast<std::size_t>(kDrainBlock)) {
    }
  } catch (const std::exception&) {
  }
  conn.close();
}

}  // namespace quorvel
