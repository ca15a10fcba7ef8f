/*
 * Reads a whole file through a raw descriptor in 64 KiB pieces, appending each piece to one
 * growing byte vector. The UTF-8 reader builds on that and checks the whole text before returning
 * it. Read failures carry errno and its text, while a UTF-8 failure carries 0.
 */
#include "launch/text_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace parvelin::launch {
namespace {

FileReadError os_failure(int error) { return {error, os_error_text(error)}; }

}  // namespace

Result<std::vector<uint8_t>, FileReadError> read_file_bytes(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from being inherited across an exec in another thread.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return unexpected(os_failure(errno));
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal before any data arrived is retried rather than reported.
      if (errno == EINTR) continue;
      return unexpected(os_failure(errno));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

Result<std::string, FileReadError> read_utf8_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return unexpected(std::move(bytes).error());
  std::string text(bytes->begin(), bytes->end());
  // A single invalid sequence anywhere rejects the whole file, so no partial text is ever
  // returned.
  if (!is_valid_utf8(text)) {
    return unexpected(FileReadError{0, "stream did not contain valid UTF-8"});
  }
  return text;
}

}  // namespace parvelin::launch
