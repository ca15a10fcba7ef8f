// Reads of 2 MiB while a handled signal interrupts the reading thread every couple of hundred
// microseconds, one at a time or several in flight on one queue. Every read must either deliver
// exactly the file's bytes or report an error; a read that returns other bytes as success would
// feed another expert's weights to the model.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "io/aligned_buffer.h"
#include "io/backing_file.h"
#include "io/read_queue.h"
#include "io/temp_file.h"

namespace parvelin::io {
namespace {

using testing::pattern_bytes;
using testing::TempDir;
using testing::write_file;

constexpr uint64_t kChunk = 2 * 1024 * 1024;
constexpr uint64_t kChunks = 8;
constexpr int kReadsPerCase = 200;
// Reads go on past kReadsPerCase until the reader has taken this many signals: on a loaded
// machine the storm's thread may get so little time that fast page-cache reads finish first.
constexpr uint64_t kSignalsPerCase = 10;
constexpr auto kCaseTimeLimit = std::chrono::milliseconds(5000);
constexpr auto kSignalPeriod = std::chrono::microseconds(200);
// Reads a queued case keeps in flight: 24 pieces for a ring of 8.
constexpr size_t kQueued = 3;

std::atomic<uint64_t> g_handled{0};
void count_signal(int) { g_handled.fetch_add(1, std::memory_order_relaxed); }

// Installs a counting SIGUSR1 handler for the test's life and puts the old one back after.
class HandledSignal {
 public:
  explicit HandledSignal(bool restart) {
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = restart ? SA_RESTART : 0;
    sigaction(SIGUSR1, &action, &previous_);
  }
  ~HandledSignal() { sigaction(SIGUSR1, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

// Sends SIGUSR1 to one thread at a fixed period until destroyed.
class SignalStorm {
 public:
  explicit SignalStorm(pthread_t target)
      : thread_([this, target] {
          while (!stop_.load()) {
            pthread_kill(target, SIGUSR1);
            std::this_thread::sleep_for(kSignalPeriod);
          }
        }) {}
  ~SignalStorm() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

enum class Path { RingDirect, RingPageCache, Pread };

struct StormCase {
  const char* name;
  Path path;
  bool restart;
  bool queued;  // several reads in flight on one queue instead of one read at a time
};

class InterruptedReads : public ::testing::TestWithParam<StormCase> {
 protected:
  void SetUp() override {
    bytes_ = pattern_bytes(kChunk * kChunks, 7);
    path_ = (dir_.path() / "experts.bin").string();
    write_file(path_, bytes_);
  }

  BackingFilePtr open_for(Path path) {
    if (path == Path::RingPageCache) {
      // Marked direct over a buffered descriptor: the ring path, served from the page cache,
      // where completions come back fastest.
      return std::make_shared<BackingFile>(path_, ::open(path_.c_str(), O_RDONLY), true,
                                           bytes_.size());
    }
    auto file = open_backing_file(path_, bytes_.size(), path == Path::RingDirect);
    EXPECT_TRUE(file) << file.error().message;
    return file ? *file : nullptr;
  }

  TempDir dir_;
  std::string path_;
  std::vector<unsigned char> bytes_;
};

TEST_P(InterruptedReads, DeliverTheFileBytesOrAnErrorNeverOtherBytes) {
  const StormCase& c = GetParam();
  BackingFilePtr file = open_for(c.path);
  ASSERT_NE(file, nullptr);
  if (c.path == Path::RingDirect && !file->direct()) {
    GTEST_SKIP() << "no O_DIRECT on this file system";
  }
  ReadContext context;
  const size_t buffers = c.queued ? kQueued : 1;
  std::vector<AlignedBuffer> storage(buffers);
  std::vector<unsigned char*> dst;
  for (auto& buffer : storage) {
    dst.push_back(static_cast<unsigned char*>(*staging_buffer_for(buffer, kChunk)));
  }

  int good = 0;
  int failed = 0;
  std::vector<int64_t> last_good(buffers, -1);  // per buffer, the offset of its last good read
  std::vector<std::string> wrong;
  // Neighbouring reads come from different chunks, so a completion meant for an earlier read
  // shows up as wrong bytes.
  auto offset_of = [](int i) { return (static_cast<uint64_t>(i) * 3 % kChunks) * kChunk; };
  auto check = [&](int i, size_t b, const IoResult<void>& read) {
    const uint64_t offset = offset_of(i);
    if (!read) {
      ++failed;
      last_good[b] = -1;
    } else if (std::memcmp(dst[b], bytes_.data() + offset, kChunk) == 0) {
      ++good;
      last_good[b] = static_cast<int64_t>(offset);
    } else {
      wrong.push_back("read " + std::to_string(i) + " at offset " + std::to_string(offset));
    }
  };
  g_handled.store(0);
  {
    HandledSignal handler(c.restart);
    SignalStorm storm(pthread_self());
    const auto deadline = std::chrono::steady_clock::now() + kCaseTimeLimit;
    auto keep_reading = [&](int i) {
      return (i < kReadsPerCase || g_handled.load() < kSignalsPerCase) &&
             std::chrono::steady_clock::now() < deadline;
    };
    if (!c.queued) {
      for (int i = 0; keep_reading(i); ++i) {
        std::memset(dst[0], 0xA5, kChunk);
        check(i, 0, read_exact_at(context, *file, dst[0], kChunk, offset_of(i)));
      }
    } else {
      ReadQueue queue(context);
      std::vector<int> read_in(buffers, -1);  // which read each buffer holds
      std::vector<uint64_t> id_in(buffers, 0);
      int next = 0;
      auto start = [&](size_t b) {
        std::memset(dst[b], 0xA5, kChunk);
        read_in[b] = next;
        id_in[b] = queue.submit(*file, dst[b], kChunk, offset_of(next));
        ++next;
      };
      for (size_t b = 0; b < buffers; ++b) start(b);
      while (queue.pending() > 0) {
        ReadQueue::Finished done = queue.wait_next();
        const size_t b = static_cast<size_t>(
            std::find(id_in.begin(), id_in.end(), done.id) - id_in.begin());
        ASSERT_LT(b, buffers) << "a read was reported twice or never submitted";
        id_in[b] = 0;
        check(read_in[b], b, done.result);
        if (keep_reading(next)) start(b);
      }
    }
  }
  // Bytes that land after a read has returned are as wrong as bytes returned wrongly. The next
  // read's check catches them for every read but the last; give that one's stragglers time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (size_t b = 0; b < buffers; ++b) {
    if (last_good[b] >= 0 && std::memcmp(dst[b], bytes_.data() + last_good[b], kChunk) != 0) {
      wrong.push_back("the last read into buffer " + std::to_string(b) + ", after it returned");
    }
  }

  EXPECT_TRUE(wrong.empty()) << wrong.size()
                             << " reads returned other bytes, first: " << wrong.front();
  EXPECT_GT(good, 0) << failed << " reads failed";
  EXPECT_GE(g_handled.load(), kSignalsPerCase) << "the storm never reached the reader";
  if (c.path != Path::Pread) {
    EXPECT_TRUE(context.has_ring());
    EXPECT_TRUE(file->direct()) << "the reads fell back to pread instead of using the ring";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Storms, InterruptedReads,
    ::testing::Values(StormCase{"ring_direct_restart", Path::RingDirect, true, false},
                      StormCase{"ring_direct_no_restart", Path::RingDirect, false, false},
                      StormCase{"ring_page_cache_restart", Path::RingPageCache, true, false},
                      StormCase{"ring_page_cache_no_restart", Path::RingPageCache, false, false},
                      StormCase{"pread_restart", Path::Pread, true, false},
                      StormCase{"pread_no_restart", Path::Pread, false, false},
                      StormCase{"queued_ring_direct_restart", Path::RingDirect, true, true},
                      StormCase{"queued_ring_direct_no_restart", Path::RingDirect, false, true},
                      StormCase{"queued_ring_page_cache_no_restart", Path::RingPageCache, false,
                                true},
                      StormCase{"queued_pread_no_restart", Path::Pread, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parvelin::io
