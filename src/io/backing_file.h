// One model file opened once for positional reads shared by many threads. Direct I/O is used
// when asked for and allowed; the first direct read the kernel refuses switches the file to
// buffered reads for the rest of its life. The replaced descriptor stays open (reads that began
// earlier may still use it) until the file is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "io/file_io_error.h"
#include "io/read_context.h"

namespace parvelin::io {

class BackingFile {
 public:
  BackingFile(std::string path, int fd, bool direct, uint64_t size);
  ~BackingFile();
  BackingFile(const BackingFile&) = delete;
  BackingFile& operator=(const BackingFile&) = delete;

  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }
  int fd() const { return fd_.load(std::memory_order_acquire); }
  bool direct() const { return direct_.load(std::memory_order_acquire); }
  size_t retired_count() const;

  // Switches a direct file to a buffered descriptor of the same open file (once); failures leave
  // the file as it is.
  void reopen_buffered();

 private:
  std::string path_;
  uint64_t size_;
  std::atomic<int> fd_;
  std::atomic<bool> direct_;
  std::mutex reopen_lock_;
  mutable std::mutex retired_lock_;
  std::vector<int> retired_fds_;
};

using BackingFilePtr = std::shared_ptr<BackingFile>;

// Opens |path| read-only, with O_DIRECT when |direct| is asked for and the file system allows it
// (silently buffered otherwise). |size| is the length the caller took from the file's metadata.
IoResult<BackingFilePtr> open_backing_file(const std::string& path, uint64_t size, bool direct);

// Fills dst[0, length) with the file's bytes at [offset, offset + length). After a failure the
// destination contents are unspecified.
IoResult<void> read_exact_at(ReadContext& context, BackingFile& file, void* dst, uint64_t length,
                             uint64_t offset);

}  // namespace parvelin::io
