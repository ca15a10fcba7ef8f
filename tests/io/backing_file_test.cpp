/*
 * Tests open_backing_file and read_exact_at against a 3 MiB patterned file that each test writes
 * into a temporary directory. Open errors carry the path and the OS text. Reads go through a
 * ReadContext's ring for direct files or through buffered reads, and any read that cannot be
 * served exactly reports EIO. A direct file given an unaligned read falls back to buffered once,
 * counted by retired_count, and stays buffered afterwards.
 */
#include "io/backing_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "io/aligned_buffer.h"
#include "io/temp_file.h"

namespace parvelin::io {
namespace {

using testing::pattern_bytes;
using testing::TempDir;
using testing::write_file;

// The fixture file's size: large enough that one read spans more pieces than the ring holds.
constexpr uint64_t kEnd = 3 * 1024 * 1024;

class BackingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes_ = pattern_bytes(kFileSize);
    path_ = (dir_.path() / "model.bin").string();
    write_file(path_, bytes_);
  }

  // Whether this file system takes O_DIRECT at all; the fallback tests need it.
  bool direct_supported() { return open(true)->direct(); }

  BackingFilePtr open(bool direct) {
    auto file = open_backing_file(path_, kFileSize, direct);
    EXPECT_TRUE(file) << file.error().message;
    return *file;
  }

  static constexpr uint64_t kFileSize = kEnd;
  TempDir dir_;
  std::string path_;
  std::vector<unsigned char> bytes_;
};

TEST_F(BackingFileTest, OpenRefusesPathWithNulByte) {
  // Building the string with an explicit length of 3 keeps the embedded NUL, and the error carries
  // the full three-byte path.
  const std::string bad("a\0b", 3);
  auto file = open_backing_file(bad, 0, true);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().path, bad);
  EXPECT_EQ(file.error().message, "path contains a NUL byte");
}

// Both open modes report ENOENT the same way, with the path and the OS text using the positive
// code 2.
TEST_F(BackingFileTest, OpenOfMissingFileNamesPathAndOsError) {
  const std::string missing = (dir_.path() / "absent").string();
  for (bool direct : {true, false}) {
    auto file = open_backing_file(missing, 0, direct);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().path, missing);
    EXPECT_EQ(file.error().message, "No such file or directory (os error 2)");
  }
}

// When ok is false, read_exact_at must fail with EIO. When it is true, the destination must hold
// exactly bytes_[offset, offset + length).
struct ReadCase {
  const char* name;
  bool direct;
  uint64_t offset;
  uint64_t length;
  bool ok;
};

class ReadExactAt : public BackingFileTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadExactAt, ReturnsFileBytesOrEofAsIoError) {
  const ReadCase& c = GetParam();
  BackingFilePtr file = open(c.direct);
  ReadContext context;
  AlignedBuffer buffer;
  // The extra kDirectIoAlignment bytes give every case, the zero-length ones included, a non-empty
  // aligned destination.
  auto dst = staging_buffer_for(buffer, c.length + kDirectIoAlignment);
  ASSERT_TRUE(dst);
  auto read = read_exact_at(context, *file, *dst, c.length, c.offset);
  // Out-of-range reads surface as EIO with an empty path, not as a partial result.
  if (!c.ok) {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().path, "");
    EXPECT_EQ(read.error().message, "Input/output error (os error 5)");
    return;
  }
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(std::memcmp(*dst, bytes_.data() + c.offset, c.length), 0);
  if (c.direct) {
    EXPECT_TRUE(context.initialized());  // even a zero-length read sets up the ring
  }
}

// direct_past_eof starts 4096 bytes before kEnd but asks for 8192, so only half exists and the
// read fails. direct_many_pieces ends at 4096 + 2 MiB + 8192, still short of kEnd, so it succeeds.
// direct_pieces_past_eof covers the last 1 MiB and then 1 MiB beyond the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadExactAt,
    ::testing::Values(ReadCase{"direct_aligned", true, 8192, 16384, true},
                      ReadCase{"buffered_unaligned", false, 3, 5000, true},
                      ReadCase{"direct_zero_length", true, 0, 0, true},
                      ReadCase{"buffered_zero_length", false, 100, 0, true},
                      ReadCase{"direct_ends_at_eof", true, kEnd - 4096, 4096, true},
                      ReadCase{"direct_past_eof", true, kEnd - 4096, 8192, false},
                      ReadCase{"buffered_past_eof", false, kEnd - 4096, 8192, false},
                      ReadCase{"direct_beyond_eof", true, kEnd + 64 * 1024, 4096, false},
                      // More pieces than the ring holds: refilled as pieces complete.
                      ReadCase{"direct_many_pieces", true, 4096, 2 * 1024 * 1024 + 8192, true},
                      ReadCase{"direct_whole_file", true, 0, kEnd, true},
                      // Later pieces end at or beyond the end: error, after every piece landed.
                      ReadCase{"direct_pieces_past_eof", true, kEnd - 1024 * 1024,
                               2 * 1024 * 1024, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BackingFileTest, DirectOpenIsDirectOnlyWhenAsked) {
  if (!direct_supported()) GTEST_SKIP() << "no O_DIRECT on this file system";
  EXPECT_TRUE(open(true)->direct());
  EXPECT_FALSE(open(false)->direct());
}

// Offset 3 into a plain vector is unaligned, so the read falls back to buffered: direct() turns
// false and retired_count becomes 1. A second unaligned read through a fresh context leaves the
// count at 1.
TEST_F(BackingFileTest, UnalignedDirectReadFallsBackOnceAndStaysBuffered) {
  if (!direct_supported()) GTEST_SKIP() << "no O_DIRECT on this file system";
  BackingFilePtr file = open(true);
  ASSERT_TRUE(file->direct());
  ReadContext context;
  std::vector<unsigned char> out(5000);
  ASSERT_TRUE(read_exact_at(context, *file, out.data(), out.size(), 3));
  EXPECT_EQ(std::memcmp(out.data(), bytes_.data() + 3, out.size()), 0);
  EXPECT_FALSE(file->direct());
  EXPECT_EQ(file->retired_count(), 1u);

  ReadContext other;
  ASSERT_TRUE(read_exact_at(other, *file, out.data(), 100, 7));
  EXPECT_EQ(std::memcmp(out.data(), bytes_.data() + 7, 100), 0);
  EXPECT_EQ(file->retired_count(), 1u);
  EXPECT_FALSE(other.initialized());  // buffered reads never create a ring
}

// Eight threads each read 777 unaligned bytes at offsets 1 through 8 at once. All must get the
// right bytes, and a retired_count of 1 shows the switch to buffered happened only once.
TEST_F(BackingFileTest, ConcurrentRefusedDirectReadsReopenOnlyOnce) {
  if (!direct_supported()) GTEST_SKIP() << "no O_DIRECT on this file system";
  BackingFilePtr file = open(true);
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      ReadContext context;
      std::vector<unsigned char> out(777);
      ok[t] = read_exact_at(context, *file, out.data(), out.size(), 1 + t).has_value() &&
              std::memcmp(out.data(), bytes_.data() + 1 + t, out.size()) == 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), 8);
  EXPECT_EQ(file->retired_count(), 1u);
}

// After the rename, the path names the seed-99 bytes, yet the fallback read at offset 11 must
// still return the original bytes. Whatever the fallback opens must therefore reach the original
// file.
TEST_F(BackingFileTest, ReopenReadsTheOriginalFileEvenAfterThePathIsReplaced) {
  if (!direct_supported()) GTEST_SKIP() << "no O_DIRECT on this file system";
  BackingFilePtr file = open(true);
  const std::string replacement = (dir_.path() / "new.bin").string();
  write_file(replacement, pattern_bytes(kFileSize, 99));
  std::filesystem::rename(replacement, path_);

  ReadContext context;
  std::vector<unsigned char> out(5000);
  ASSERT_TRUE(read_exact_at(context, *file, out.data(), out.size(), 11));
  EXPECT_FALSE(file->direct());
  EXPECT_EQ(std::memcmp(out.data(), bytes_.data() + 11, out.size()), 0);
}

// A ringless context still serves an aligned 8192-byte read at 4096 into an aligned buffer. The
// file stays direct, so no fallback happens.
TEST_F(BackingFileTest, ContextWithoutRingStillReadsDirectFiles) {
  if (!direct_supported()) GTEST_SKIP() << "no O_DIRECT on this file system";
  BackingFilePtr file = open(true);
  ReadContext context = ReadContext::without_ring();
  AlignedBuffer buffer;
  void* dst = *staging_buffer_for(buffer, 8192);
  ASSERT_TRUE(read_exact_at(context, *file, dst, 8192, 4096));
  EXPECT_EQ(std::memcmp(dst, bytes_.data() + 4096, 8192), 0);
  EXPECT_FALSE(context.has_ring());
  EXPECT_TRUE(file->direct());
}

}  // namespace
}  // namespace parvelin::io
