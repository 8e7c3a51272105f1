// bzip2 compression and decompression as streams fed by the caller: each step
// takes what it can of the input and fills what it can of the output, so any
// source or sink of bytes, read in chunks of any size, can be put through.
// One thread uses a stream.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel {

// A failure reported by libbzip2: `code` is its (negative) BZ_* code and
// `step` names what failed ("compression start", "compression",
// "decompression start", "decompression").
class Bzip2Error : public std::runtime_error {
 public:
  Bzip2Error(int code, std::string step);
  int code() const { return code_; }
  const std::string& step() const { return step_; }
  // The input is no bzip2 stream at all (it lacks the "BZh" mark).
  bool notBzip2() const;
  // The input is a bzip2 stream whose contents are damaged.
  bool corrupt() const;

 private:
  int code_;
  std::string step_;
};

// Where the bytes of one step come from and go to; both advance past the
// bytes taken and made.
struct Bzip2Buffers {
  std::string_view in;
  char* out = nullptr;
  std::size_t out_size = 0;
};

// One bzip2 compressor, writing one stream.
class Bzip2Compressor {
 public:
  // `block_size` 1..9 (hundreds of kilobytes); 9 compresses best.
  explicit Bzip2Compressor(int block_size = 9);
  ~Bzip2Compressor();
  Bzip2Compressor(const Bzip2Compressor&) = delete;
  Bzip2Compressor& operator=(const Bzip2Compressor&) = delete;

  // Compresses from `io.in` into `io.out`. Without `finish` it returns once the
  // input is taken or the output is full; with it (meaning no input follows)
  // it also flushes the end of the stream. True once the stream has ended.
  bool compress(Bzip2Buffers& io, bool finish);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One bzip2 decompressor, reading one stream.
class Bzip2Decompressor {
 public:
  Bzip2Decompressor();
  ~Bzip2Decompressor();
  Bzip2Decompressor(const Bzip2Decompressor&) = delete;
  Bzip2Decompressor& operator=(const Bzip2Decompressor&) = delete;

  // Decompresses from `io.in` into `io.out` until the input is taken, the
  // output is full or the stream ends; true once it has ended (input after
  // the end is left in `io.in`). Damaged input raises Bzip2Error.
  bool decompress(Bzip2Buffers& io);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorvel
