/*
 * Drives libbzip2 over buffers that the caller refills. Each round clamps the caller's buffers to
 * a size the library can count, attaches them to the stream, runs one step, and carries the
 * progress back through detach() and advance(). The rounds repeat until the stream ends, the
 * output is full or the input is used up. The bz_stream keeps the state between calls, so one
 * object serves one stream from start to end.
 */
#include "base/bzip2.h"

#include <bzlib.h>

namespace quorvel {

namespace {

void attach(bz_stream& stream, const Bzip2Buffers& io) {
  // The library's input pointer is not const, although it only reads through it.
  stream.next_in = const_cast<char*>(io.in.data());
  stream.avail_in = static_cast<unsigned>(io.in.size());
  stream.next_out = io.out;
  stream.avail_out = static_cast<unsigned>(io.out_size);
}

void detach(const bz_stream& stream, Bzip2Buffers& io) {
  // avail_in is what the step left over: with 100 bytes given and 30 left, the view drops its
  // first 70.
  io.in.remove_prefix(io.in.size() - stream.avail_in);
  io.out += io.out_size - stream.avail_out;
  io.out_size = stream.avail_out;
}

// libbzip2 counts in unsigned int; larger buffers go through in parts.
constexpr std::size_t kMaxStep = 1u << 30;

Bzip2Buffers clamped(const Bzip2Buffers& io) {
  Bzip2Buffers part = io;
  if (part.in.size() > kMaxStep) part.in = part.in.substr(0, kMaxStep);
  if (part.out_size > kMaxStep) part.out_size = kMaxStep;
  return part;
}

// Copies what one clamped step did back into the caller's buffers.
void advance(Bzip2Buffers& io, const Bzip2Buffers& before, const Bzip2Buffers& after) {
  io.in.remove_prefix(before.in.size() - after.in.size());
  const std::size_t made = before.out_size - after.out_size;
  io.out += made;
  io.out_size -= made;
}

}  // namespace

Bzip2Error::Bzip2Error(int code, std::string step)
    : std::runtime_error("bzip2 " + step + " failed (code " + std::to_string(code) + ")"),
      code_(code),
      step_(std::move(step)) {}

bool Bzip2Error::notBzip2() const { return code_ == BZ_DATA_ERROR_MAGIC; }

bool Bzip2Error::corrupt() const { return code_ == BZ_DATA_ERROR; }

struct Bzip2Compressor::State {
  // Zeroed, because null allocator pointers make libbzip2 use malloc and free.
  bz_stream stream{};
};

Bzip2Compressor::Bzip2Compressor(int block_size) : state_(std::make_unique<State>()) {
  // The two zeros ask for no log output and the default work factor.
  const int rc = BZ2_bzCompressInit(&state_->stream, block_size, 0, 0);
  if (rc != BZ_OK) throw Bzip2Error(rc, "compression start");
}

Bzip2Compressor::~Bzip2Compressor() { BZ2_bzCompressEnd(&state_->stream); }

bool Bzip2Compressor::compress(Bzip2Buffers& io, bool finish) {
  for (;;) {
    const Bzip2Buffers before = clamped(io);
    Bzip2Buffers after = before;
    attach(state_->stream, after);
    // Only the last part of an oversized input may finish the stream.
    const bool last = finish && after.in.size() == io.in.size();
    // Once BZ_FINISH has been given, the library expects it again until the stream ends, so a
    // caller that got false must call again with finish set and no new input.
    const int rc = BZ2_bzCompress(&state_->stream, last ? BZ_FINISH : BZ_RUN);
    detach(state_->stream, after);
    advance(io, before, after);
    // Tested before the full output, so a stream whose last byte exactly fills the buffer still
    // reports its end.
    if (rc == BZ_STREAM_END) return true;
    if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) throw Bzip2Error(rc, "compression");
    if (io.out_size == 0) return false;
    if (io.in.empty() && !finish) return false;
  }
}

struct Bzip2Decompressor::State {
  bz_stream stream{};
};

Bzip2Decompressor::Bzip2Decompressor() : state_(std::make_unique<State>()) {
  const int rc = BZ2_bzDecompressInit(&state_->stream, 0, 0);
  if (rc != BZ_OK) throw Bzip2Error(rc, "decompression start");
}

Bzip2Decompressor::~Bzip2Decompressor() { BZ2_bzDecompressEnd(&state_->stream); }

bool Bzip2Decompressor::decompress(Bzip2Buffers& io) {
  for (;;) {
    const Bzip2Buffers before = clamped(io);
    Bzip2Buffers after = before;
    attach(state_->stream, after);
    const int rc = BZ2_bzDecompress(&state_->stream);
    detach(state_->stream, after);
    advance(io, before, after);
    if (rc == BZ_STREAM_END) return true;
    if (rc != BZ_OK) throw Bzip2Error(rc, "decompression");
    // Going round again is needed only when clamping held back part of a large buffer. Input that
    // stops before the stream's end yields false and no error, so the caller has to notice the
    // missing end.
    if (io.out_size == 0 || io.in.empty()) return false;
  }
}

}  // namespace quorvel
