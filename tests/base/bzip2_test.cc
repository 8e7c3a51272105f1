/*
 * Checks the streaming compressor and decompressor against libbzip2's one-call function and
 * against each other. The step helpers pass data in pieces through a Bzip2Buffers, whose input
 * view and out_size shrink as a call uses them, so progress is the difference before and after.
 * Compressed bytes must equal the reference whatever the step sizes, and damaged or foreign input
 * must raise a Bzip2Error of the right kind.
 */
#include "base/bzip2.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvel {
namespace {

// libbzip2's one-call form, as a reference independent of the streams.
std::string referenceCompress(const std::string& bytes) {
  // Compressed data can be slightly longer than its input, so the buffer gets one percent and 1024
  // bytes more; empty input still has 1024 bytes for its stream.
  std::string out(bytes.size() + bytes.size() / 100 + 1024, '\0');
  // Goes in as the buffer's capacity and comes back as the compressed length, which the resize
  // below relies on.
  unsigned int size = static_cast<unsigned int>(out.size());
  // The 9 must match the block size compressInSteps uses, or the byte-for-byte comparison would
  // fail.
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(bytes.data()),
                                     static_cast<unsigned int>(bytes.size()), 9, 0, 0),
            BZ_OK);
  out.resize(size);
  return out;
}

// Bytes that compress, but not to nothing.
std::string sample(std::size_t size) {
  std::string data;
  data.reserve(size);
  // The fixed seed and wrapping unsigned arithmetic give the same bytes on every run; roughly one
  // byte in three varies and the rest are 'a'.
  unsigned int x = 12345;
  while (data.size() < size) {
    x = x * 1103515245 + 12345;
    data += (x >> 16) % 3 == 0 ? static_cast<char>(x >> 8) : 'a';
  }
  return data;
}

// Feeds `in` `in_step` bytes at a time, with an output buffer of `out_step`.
std::string compressInSteps(const std::string& in, std::size_t in_step, std::size_t out_step) {
  Bzip2Compressor compressor(9);
  std::string result;
  std::vector<char> buffer(out_step);
  std::size_t offset = 0;
  // The body runs at least once, so empty input still yields a complete, empty stream.
  for (bool ended = false; !ended;) {
    const std::size_t take = std::min(in_step, in.size() - offset);
    Bzip2Buffers io{std::string_view(in).substr(offset, take), buffer.data(), buffer.size()};
    // Once true, this stays true. With 10 bytes in steps of 4, the third pass offers the last 2;
    // if the call uses just 1, the next pass offers the other, again reaching the end.
    const bool last = offset + take == in.size();
    ended = compressor.compress(io, last);
    offset += take - io.in.size();
    result.append(buffer.data(), buffer.size() - io.out_size);
    if (!ended) {
      // A call that has not ended must have stopped for a reason, either input used up or output
      // full; otherwise this loop could spin without progress.
      EXPECT_TRUE(io.in.empty() || io.out_size == 0);
    }
  }
  EXPECT_EQ(offset, in.size());
  return result;
}

struct Decoded {
  std::string bytes;
  bool ended = false;
  std::size_t left_over = 0;  // input bytes after the end of the stream
};

Decoded decompressInSteps(const std::string& in, std::size_t in_step, std::size_t out_step) {
  Bzip2Decompressor decompressor;
  Decoded result;
  std::vector<char> buffer(out_step);
  std::size_t offset = 0;
  // A cut stream leaves the loop by running out of input, with ended still false.
  while (!result.ended && offset < in.size()) {
    Bzip2Buffers io{std::string_view(in).substr(offset, std::min(in_step, in.size() - offset)), buffer.data(),
                    buffer.size()};
    const std::size_t given = io.in.size();
    result.ended = decompressor.decompress(io);
    offset += given - io.in.size();
    result.bytes.append(buffer.data(), buffer.size() - io.out_size);
  }
  result.left_over = in.size() - offset;
  return result;
}

TEST(Bzip2, StreamsRoundTripWhateverTheStepSizes) {
  struct Case {
    std::size_t size, in_step, out_step;
  };
  const Case cases[] = {
      {0, 1, 1},           {1, 1, 1},          {1000, 1, 1},        {1000, 3, 7},
      {100000, 100000, 1}, {100000, 4096, 64}, {2000000, 65536, 65536},  // several 900k blocks
      {2000000, 2000000, 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, in " + std::to_string(c.in_step) + ", out " +
                 std::to_string(c.out_step));
    const std::string data = sample(c.size);
    const std::string compressed = compressInSteps(data, c.in_step, c.out_step);
    EXPECT_EQ(compressed, referenceCompress(data));
    const Decoded back = decompressInSteps(compressed, c.in_step, c.out_step);
    EXPECT_TRUE(back.ended);
    EXPECT_EQ(back.left_over, 0u);
    EXPECT_EQ(back.bytes, data);
  }
}

TEST(Bzip2, DecompressionStopsAtTheEndOfTheStream) {
  const std::string data = sample(5000);
  const std::string compressed = referenceCompress(data);
  // The largest step puts the end of the first stream and the start of the second into one piece,
  // so the decompressor has to hand back the part it did not use.
  for (std::size_t in_step : {std::size_t{1}, std::size_t{100}, compressed.size() + 10}) {
    SCOPED_TRACE(in_step);
    // What follows the stream (a second stream, or anything) stays unread.
    const Decoded two = decompressInSteps(compressed + referenceCompress("next"), in_step, 4096);
    EXPECT_TRUE(two.ended);
    EXPECT_EQ(two.bytes, data);
    EXPECT_EQ(two.left_over, referenceCompress("next").size());
    // A cut stream takes all its input without ending.
    const Decoded cut = decompressInSteps(compressed.substr(0, compressed.size() / 2), in_step, 4096);
    EXPECT_FALSE(cut.ended);
    EXPECT_EQ(cut.left_over, 0u);
    // What came out must be a prefix of data; no output at all passes too.
    EXPECT_EQ(data.compare(0, cut.bytes.size(), cut.bytes), 0);
  }
}

TEST(Bzip2, BadDataRaisesWithItsKind) {
  const std::string compressed = referenceCompress(sample(50000));
  std::string damaged = compressed;
  damaged[damaged.size() / 2] ^= 0x55;
  std::string bad_block = compressed;
  // Bytes 0 to 3 are the "BZh9" header, so byte 5 lies inside the mark and the header stays valid.
  // That makes the data corrupt rather than not bzip2.
  bad_block[5] ^= 0x01;  // the first block's mark
  struct Case {
    const char* name;
    std::string bytes;
    bool not_bzip2;
    bool corrupt;
  };
  // The header's block size digit runs from 1 to 9, so "BZh0" counts as not bzip2 even with a good
  // stream behind it.
  const Case cases[] = {
      {"plain text", "SQLite format 3, not compressed at all", true, false},
      {"wrong block size", "BZh0" + compressed.substr(4), true, false},
      {"damaged contents", damaged, false, true},
      {"damaged block mark", bad_block, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decompressInSteps(c.bytes, 1 << 20, 1 << 20);
      ADD_FAILURE() << "bad data decoded";
    } catch (const Bzip2Error& e) {
      EXPECT_EQ(e.notBzip2(), c.not_bzip2) << e.code();
      EXPECT_EQ(e.corrupt(), c.corrupt) << e.code();
      EXPECT_EQ(e.step(), "decompression");
      EXPECT_EQ(std::string(e.what()), "bzip2 decompression failed (code " + std::to_string(e.code()) + ")");
    }
  }
}

TEST(Bzip2, BadBlockSizeFailsAtTheStart) {
  // 0 and 10 lie just outside the valid 1 to 9, and the constructor itself must raise, before any
  // data is given.
  for (int block_size : {0, 10}) {
    SCOPED_TRACE(block_size);
    try {
      Bzip2Compressor compressor(block_size);
      ADD_FAILURE() << "compressor started";
    } catch (const Bzip2Error& e) {
      EXPECT_EQ(e.code(), BZ_PARAM_ERROR);
      EXPECT_EQ(std::string(e.what()), "bzip2 compression start failed (code -2)");
    }
  }
}

}  // namespace
}  // namespace quorvel
