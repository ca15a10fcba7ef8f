// Several reads in flight on one ring: each is reported once, with its own bytes or its own
// error, whatever the others do, and nothing writes into a reader's memory after it was reported
// or after the queue is gone.
#include "io/read_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "io/aligned_buffer.h"
#include "io/temp_file.h"

namespace parvelin::io {
namespace {

using testing::pattern_bytes;
using testing::TempDir;
using testing::write_file;

constexpr uint64_t kFileSize = 8 * 1024 * 1024;
constexpr uint64_t kKiB = 1024;

struct Range {
  uint64_t offset;
  uint64_t length;
  bool ok;  // false: reaches past the end of the file
};

// Aligned ranges of one to many pieces, neighbours from different places, two past the end.
const std::vector<Range> kRanges = {
    {0, 4 * kKiB, true},
    {4 * 1024 * kKiB, 2 * 1024 * kKiB, true},
    {256 * kKiB, 256 * kKiB, true},
    {kFileSize - 512 * kKiB, 1024 * kKiB, false},
    {1024 * kKiB, 3 * 1024 * kKiB + 8 * kKiB, true},
    {7 * 1024 * kKiB, 64 * kKiB, true},
    {kFileSize + 4 * kKiB, 4 * kKiB, false},
    {12 * kKiB, 300 * kKiB, true},
    {6 * 1024 * kKiB, 2 * 1024 * kKiB, true},
    {2 * 1024 * kKiB, 512 * kKiB, true},
};

class ReadQueueTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    bytes_ = pattern_bytes(kFileSize, 3);
    path_ = (dir_.path() / "experts.bin").string();
    write_file(path_, bytes_);
    auto file = open_backing_file(path_, kFileSize, GetParam());
    ASSERT_TRUE(file);
    file_ = *file;
    if (GetParam() && !file_->direct()) GTEST_SKIP() << "no O_DIRECT on this file system";
  }

  bool holds(const unsigned char* dst, const Range& range) const {
    return std::memcmp(dst, bytes_.data() + range.offset, range.length) == 0;
  }

  TempDir dir_;
  std::string path_;
  std::vector<unsigned char> bytes_;
  BackingFilePtr file_;
};

// A reader topping up whenever the ring has room, as the cache's load workers do: every read is
// reported exactly once, good ones with their bytes, those past the end with EIO.
TEST_P(ReadQueueTest, ReportsEveryReadOnceWithItsBytesOrItsError) {
  ReadContext context;
  std::vector<AlignedBuffer> buffers(kRanges.size());
  std::map<uint64_t, size_t> by_id;
  std::vector<int> reported(kRanges.size(), 0);
  ReadQueue queue(context);
  size_t next = 0;
  size_t most_pending = 0;
  while (next < kRanges.size() || queue.pending() > 0) {
    while (next < kRanges.size() && (queue.pending() == 0 || queue.has_room())) {
      auto* dst = static_cast<unsigned char*>(
          *staging_buffer_for(buffers[next], kRanges[next].length));
      std::memset(dst, 0xA5, kRanges[next].length);
      by_id[queue.submit(*file_, dst, kRanges[next].length, kRanges[next].offset)] = next;
      ++next;
    }
    most_pending = std::max(most_pending, queue.pending());
    ReadQueue::Finished done = queue.wait_next();
    ASSERT_EQ(by_id.count(done.id), 1u) << "unknown id " << done.id;
    const size_t i = by_id[done.id];
    ++reported[i];
    const Range& range = kRanges[i];
    if (!range.ok) {
      ASSERT_FALSE(done.result) << "range " << i;
      EXPECT_EQ(done.result.error().message, "Input/output error (os error 5)");
      continue;
    }
    ASSERT_TRUE(done.result) << "range " << i << ": " << done.result.error().message;
    EXPECT_TRUE(holds(static_cast<unsigned char*>(buffers[i].data()), range)) << "range " << i;
  }
  EXPECT_EQ(std::count(reported.begin(), reported.end(), 1),
            static_cast<std::ptrdiff_t>(kRanges.size()));
  if (GetParam()) {
    EXPECT_GT(most_pending, 1u) << "the reads never overlapped";
    EXPECT_TRUE(file_->direct());
  }
}

// All reads queued at once, more pieces than the ring holds; the queue is dropped half-way.
// The reported reads hold their bytes, and no piece writes anywhere after the queue is gone.
TEST_P(ReadQueueTest, DroppingTheQueueWaitsOutEveryPieceInFlight) {
  ReadContext context;
  constexpr uint64_t kLength = 2 * 1024 * kKiB;
  constexpr size_t kReads = 4;
  std::vector<AlignedBuffer> buffers(kReads);
  std::vector<unsigned char*> dst(kReads);
  for (size_t i = 0; i < kReads; ++i) {
    dst[i] = static_cast<unsigned char*>(*staging_buffer_for(buffers[i], kLength));
    std::memset(dst[i], 0xA5, kLength);
  }
  {
    ReadQueue queue(context);
    for (size_t i = 0; i < kReads; ++i) queue.submit(*file_, dst[i], kLength, i * kLength);
    ReadQueue::Finished first = queue.wait_next();
    ASSERT_TRUE(first.result) << first.result.error().message;
    EXPECT_EQ(std::memcmp(dst[first.id - 1], bytes_.data() + (first.id - 1) * kLength, kLength),
              0);
  }
  std::vector<std::vector<unsigned char>> after;
  for (size_t i = 0; i < kReads; ++i) after.emplace_back(dst[i], dst[i] + kLength);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (size_t i = 0; i < kReads; ++i) {
    EXPECT_EQ(std::memcmp(after[i].data(), dst[i], kLength), 0) << "read " << i
                                                                 << " changed after the drop";
  }
  // The ring is empty again: a later read on the same context gets its own bytes.
  ASSERT_TRUE(read_exact_at(context, *file_, dst[0], kLength, 3 * kLength));
  EXPECT_EQ(std::memcmp(dst[0], bytes_.data() + 3 * kLength, kLength), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, ReadQueueTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "direct" : "buffered"; });

// A read the kernel refuses as direct I/O (unaligned) among aligned ones in flight: it is redone
// with pread, the others keep their bytes, and the file is buffered from then on.
TEST(ReadQueueFallback, RefusedReadIsRedoneWhileTheOthersKeepTheirBytes) {
  TempDir dir;
  const std::string path = (dir.path() / "experts.bin").string();
  const std::vector<unsigned char> bytes = pattern_bytes(kFileSize, 5);
  write_file(path, bytes);
  auto opened = open_backing_file(path, kFileSize, true);
  ASSERT_TRUE(opened);
  BackingFile& file = **opened;
  if (!file.direct()) GTEST_SKIP() << "no O_DIRECT on this file system";

  ReadContext context;
  constexpr uint64_t kLength = 1024 * kKiB;
  std::vector<AlignedBuffer> buffers(3);
  std::vector<unsigned char*> dst;
  for (auto& buffer : buffers) dst.push_back(static_cast<unsigned char*>(
                                   *staging_buffer_for(buffer, kLength + kDirectIoAlignment)));
  const std::vector<Range> ranges = {{0, kLength, true}, {8193, kLength - 5, true},
                                     {3 * kLength, kLength, true}};
  ReadQueue queue(context);
  for (size_t i = 0; i < ranges.size(); ++i) {
    queue.submit(file, dst[i], ranges[i].length, ranges[i].offset);
  }
  while (queue.pending() > 0) {
    ReadQueue::Finished done = queue.wait_next();
    ASSERT_TRUE(done.result) << done.result.error().message;
    const Range& range = ranges[done.id - 1];
    EXPECT_EQ(std::memcmp(dst[done.id - 1], bytes.data() + range.offset, range.length), 0)
        << "read " << done.id;
  }
  EXPECT_FALSE(file.direct());
  EXPECT_EQ(file.retired_count(), 1u);
}

}  // namespace
}  // namespace parvelin::io
