// Reads every chunk of a file once through the io layer (direct I/O, one ring per reader) with
// 1, 8 and 32 concurrent readers (or the comma-separated counts given) and prints MiB/s for each.
// A chunk is split into up to eight requests of at least 256 KiB. With MODE "one" each reader
// reads one chunk at a time (read_exact_at); with "queue" it keeps chunks queued on a read queue,
// topping up whenever its ring has room, as the cache's load workers do, so the ring stays full
// across chunks (perf/io/compare_with_fio sets both against fio). Each reader reads its own
// contiguous slice of the chunks.
//
//   parvelin-io-read-bench FILE [CHUNK_BYTES=2097152] [FILE_MIB=2048] [READERS=1,8,32] [MODE=one]
//
// FILE is created with FILE_MIB of pseudo-random bytes when it does not exist.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "io/aligned_buffer.h"
#include "io/backing_file.h"
#include "io/read_queue.h"

namespace {

using parvelin::io::AlignedBuffer;
using parvelin::io::BackingFile;
using parvelin::io::ReadContext;
using parvelin::io::ReadQueue;

bool create_file(const std::string& path, uint64_t mib) {
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  uint64_t state = 88172645463325252ull;
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  for (uint64_t m = 0; m < mib; ++m) {
    for (auto& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    std::fwrite(block.data(), sizeof(uint64_t), block.size(), out);
  }
  return std::fclose(out) == 0;
}

void drop_page_cache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// One chunk at a time: the read returns when all its pieces are in.
bool read_one_at_a_time(BackingFile& file, uint64_t chunk, uint64_t first, uint64_t end) {
  ReadContext context;
  AlignedBuffer buffer;
  void* dst = *parvelin::io::staging_buffer_for(buffer, chunk);
  bool ok = true;
  for (uint64_t i = first; i < end; ++i) {
    ok = parvelin::io::read_exact_at(context, file, dst, chunk, i * chunk).has_value() && ok;
  }
  return ok;
}

// Chunks queued whenever the ring has room; each finished chunk's buffer is reused.
bool read_queued(BackingFile& file, uint64_t chunk, uint64_t first, uint64_t end) {
  ReadContext context;
  ReadQueue queue(context);
  std::vector<std::unique_ptr<AlignedBuffer>> buffers;
  std::vector<std::pair<uint64_t, void*>> in_use;  // read id, buffer
  std::vector<void*> free_buffers;
  bool ok = true;
  bool more = true;
  while (more || queue.pending() > 0) {
    while (more && (queue.pending() == 0 || queue.has_room())) {
      const uint64_t i = first++;
      if (i >= end) {
        more = false;
        break;
      }
      if (free_buffers.empty()) {
        buffers.push_back(std::make_unique<AlignedBuffer>());
        free_buffers.push_back(*parvelin::io::staging_buffer_for(*buffers.back(), chunk));
      }
      void* dst = free_buffers.back();
      free_buffers.pop_back();
      in_use.emplace_back(queue.submit(file, dst, chunk, i * chunk), dst);
    }
    if (queue.pending() == 0) break;
    ReadQueue::Finished done = queue.wait_next();
    ok = done.result.has_value() && ok;
    for (auto it = in_use.begin(); it != in_use.end(); ++it) {
      if (it->first != done.id) continue;
      free_buffers.push_back(it->second);
      in_use.erase(it);
      break;
    }
  }
  return ok;
}

// Returns MiB/s, or a negative value when a read failed.
double run(BackingFile& file, uint64_t chunk, unsigned readers, bool queued) {
  const uint64_t chunks = file.size() / chunk;
  // Each reader reads its own contiguous slice, as each of fio's jobs does: readers that took
  // turns at one shared sequence would each see a strided pattern the block layer cannot merge,
  // and the comparison would measure the pattern rather than the read path.
  const uint64_t per_reader = chunks / readers;
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (unsigned r = 0; r < readers; ++r) {
    const uint64_t first = r * per_reader;
    const uint64_t end = r + 1 == readers ? chunks : first + per_reader;
    threads.emplace_back([&, first, end] {
      const bool ok = queued ? read_queued(file, chunk, first, end)
                             : read_one_at_a_time(file, chunk, first, end);
      if (!ok) failed = true;
    });
  }
  for (auto& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) return -1;
  return static_cast<double>(chunks * chunk) / (1024.0 * 1024.0) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [CHUNK_BYTES] [FILE_MIB] [READERS] [one|queue]\n",
                 argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const uint64_t chunk = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : (2u << 20);
  const uint64_t mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2048;
  std::vector<unsigned> reader_counts{1, 8, 32};
  if (argc > 4) {
    reader_counts.clear();
    std::stringstream list(argv[4]);
    for (std::string item; std::getline(list, item, ',');) {
      const unsigned long count = std::strtoul(item.c_str(), nullptr, 10);
      if (count == 0 || count > 1024) {
        std::fprintf(stderr, "reader counts are 1..1024: %s\n", item.c_str());
        return 2;
      }
      reader_counts.push_back(static_cast<unsigned>(count));
    }
  }
  const std::string mode = argc > 5 ? argv[5] : "one";
  if (mode != "one" && mode != "queue") {
    std::fprintf(stderr, "mode is one or queue: %s\n", mode.c_str());
    return 2;
  }
  if (chunk == 0) {
    std::fprintf(stderr, "chunk size must be positive\n");
    return 2;
  }
  if (!std::filesystem::exists(path) && !create_file(path, mib)) {
    std::fprintf(stderr, "cannot create %s\n", path.c_str());
    return 1;
  }
  const uint64_t size = std::filesystem::file_size(path);
  std::printf("file %s, %llu MiB, chunk %llu bytes, %s\n", path.c_str(),
              static_cast<unsigned long long>(size >> 20), static_cast<unsigned long long>(chunk),
              mode == "queue" ? "chunks queued while the ring has room" : "one chunk at a time");
  for (unsigned readers : reader_counts) {
    drop_page_cache(path);
    auto file = parvelin::io::open_backing_file(path, size, true);
    if (!file) {
      std::fprintf(stderr, "%s: %s\n", file.error().path.c_str(), file.error().message.c_str());
      return 1;
    }
    const double rate = run(**file, chunk, readers, mode == "queue");
    if (rate < 0) {
      std::fprintf(stderr, "a read failed\n");
      return 1;
    }
    std::printf("readers %2u  direct=%d  %10.1f MiB/s\n", readers, (*file)->direct() ? 1 : 0, rate);
  }
  return 0;
}
