/*
 * Host start-up checks built on POSIX calls. A meminfo-style file is read whole, checked as UTF-8
 * and scanned line by line for MemAvailable and MemTotal. GPU access is proved by opening the
 * compute device node and the first renderD entry read/write and closing them again.
 * check_gpu_device_nodes fixes at compile time whether that node check or a HIP query of the
 * emulated device runs. Failures carry the path or context and the OS or HIP error text.
 */
#include "launch/host_checks.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <memory>

#include "common/os_error.h"
#include "common/text.h"
#include "gpu/device_kind.h"
#include "gpu/hip.h"

namespace parvelin::launch {
namespace {

// The first run of non-white-space characters of text.
std::string_view first_word(std::string_view text) {
  // A byte that starts no valid sequence is one character that is not white space.
  const auto white_space_at = [&](size_t i, size_t& length) {
    // The lambda reports whether position i starts a white-space character and sets length to that
    // character's byte count, so both loops step over whole UTF-8 sequences; an invalid byte is
    // stepped over as one non-white-space byte.
    const Utf8Decoded d = decode_utf8(text, i);
    length = d.step == Utf8Step::kValid ? d.length : 1;
    return d.step == Utf8Step::kValid && is_white_space(d.cp);
  };
  size_t i = 0, length = 0;
  while (i < text.size() && white_space_at(i, length)) i += length;
  size_t start = i;
  while (i < text.size() && !white_space_at(i, length)) i += length;
  return text.substr(start, i - start);
}

std::optional<uint64_t> parse_unsigned(std::string_view word) {
  // One leading plus is allowed; the digit loop then refuses signs, spaces and anything else, and
  // from_chars fails on a value above 2^64-1, which yields nullopt rather than a wrapped number.
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

Error os_failure(std::string context, int errno_value) {
  return Error(std::move(context), Error(os_error_text(errno_value)));
}

Expected<std::string> read_text(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from being inherited across exec.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(os_failure("reading " + path.string(), errno));
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      int saved = errno;
      close(fd);
      return unexpected(os_failure("reading " + path.string(), saved));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

Expected<void> open_read_write(const std::filesystem::path& path) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return unexpected(os_failure("opening " + path.string() + " for read/write", errno));
  // The descriptor is closed at once: only the permission to open it read/write is being proved.
  close(fd);
  return {};
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

Expected<std::optional<std::filesystem::path>> first_render_node(const std::filesystem::path& dri) {
  std::unique_ptr<DIR, DirCloser> listing(opendir(dri.c_str()));
  if (!listing) return unexpected(os_failure("reading " + dri.string(), errno));
  // The first matching entry in readdir order wins, and that order is not sorted; names that are
  // not valid UTF-8 are skipped.
  while (dirent* entry = readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (is_valid_utf8(name) && name.starts_with("renderD")) {
      return std::optional<std::filesystem::path>(dri / name);
    }
  }
  return std::optional<std::filesystem::path>();
}

Expected<void> verify_emulated_device() {
  const auto hip_failure = [](hipError_t code) {
    return unexpected(Error("checking the emulated GPU device", Error(hipGetErrorString(code))));
  };
  int count = 0;
  if (hipError_t e = hipGetDeviceCount(&count); e != hipSuccess) return hip_failure(e);
  // A successful query that reports zero devices is still a failure.
  if (count < 1) return fail("no emulated GPU device");
  hipDeviceProp_t properties{};
  // Only device 0 is queried, and only the success of the call matters; the properties are not
  // inspected.
  if (hipError_t e = hipGetDeviceProperties(&properties, 0); e != hipSuccess) {
    return hip_failure(e);
  }
  return {};
}

}  // namespace

std::optional<uint64_t> parse_meminfo_kib(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is still examined, and a trailing carriage return is dropped
    // so CRLF files parse.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(key)) continue;
    // A line that starts with the key but carries no valid number falls through to later lines;
    // e.g. "MemTotal:       16384 kB" gives 16384.
    if (auto value = parse_unsigned(first_word(line.substr(key.size())))) return value;
  }
  return std::nullopt;
}

Expected<HostMemory> read_host_memory(uint64_t minimum_mib, const HostPaths& paths) {
  auto text = read_text(paths.meminfo);
  if (!text) return unexpected(std::move(text).error());
  if (!is_valid_utf8(*text)) {
    return unexpected(
        Error("reading " + paths.meminfo.string(), Error("stream did not contain valid UTF-8")));
  }
  // MemAvailable must be present even though only MemTotal feeds the result.
  if (!parse_meminfo_kib(*text, "MemAvailable:")) {
    return fail("MemAvailable is absent from " + paths.meminfo.string());
  }
  auto total_kib = parse_meminfo_kib(*text, "MemTotal:");
  if (!total_kib) return fail("MemTotal is absent from " + paths.meminfo.string());
  HostMemory memory;
  // Integer division truncates: 16777215 kB gives 16383 MiB, so a total just under a whole MiB
  // minimum counts as below it.
  memory.total_mib = *total_kib / 1024;
  memory.below_recommendation = memory.total_mib < minimum_mib;
  return memory;
}

Expected<void> open_gpu_device_nodes(const HostPaths& paths) {
  // The compute node is tried first, so a missing render node is reported only once that node has
  // opened.
  if (auto kfd = open_read_write(paths.kfd); !kfd) return kfd;
  auto node = first_render_node(paths.dri);
  if (!node) return unexpected(std::move(node).error());
  if (!*node) return fail("no render node found under " + paths.dri.string());
  return open_read_write(**node);
}

Expected<DeviceCheck> check_gpu_device_nodes() {
  // The branch is fixed when this file is compiled; nothing at run time selects it.
  if constexpr (gpu::kEmulatedDevice) {
    if (auto verified = verify_emulated_device(); !verified) {
      return unexpected(std::move(verified).error());
    }
    return DeviceCheck::kEmulatedDevice;
  } else {
    if (auto opened = open_gpu_device_nodes(); !opened) return unexpected(std::move(opened).error());
    return DeviceCheck::kNodesOpened;
  }
}

}  // namespace parvelin::launch
