/*
 * Sizes the host RAM tier from a /proc/meminfo-style text. It finds the line that starts with
 * "MemAvailable:" and reads the first token after it as a decimal count of KiB. It then holds back
 * a reserve and rounds what is left down to whole 4096-byte pages. A missing line, a malformed or
 * oversized number, or less than one page to spare all yield nullopt. The file variant reads the
 * whole file first and passes the text on.
 */
#include "mem/host_tier_sizing.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace parvelin::mem {
namespace {

constexpr std::string_view kKey = "MemAvailable:";
// The reserve is never below 8 GiB.
constexpr uint64_t kMinReserve = uint64_t{8} << 30;
constexpr uint64_t kPage = 4096;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::optional<std::string_view> mem_available_line(std::string_view text) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A '\r' is stripped only when a '\n' follows it. A '\r' on a last line with no newline is
    // instead skipped as space by parse_kib.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    // The key must open the line. The first matching line wins.
    if (line.substr(0, kKey.size()) == kKey) return line;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<uint64_t> parse_kib(std::string_view rest) {
  size_t start = 0;
  while (start < rest.size() && is_space(rest[start])) ++start;
  size_t end = start;
  while (end < rest.size() && !is_space(rest[end])) ++end;
  std::string_view token = rest.substr(start, end - start);
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Values at or above 2^54 are rejected, so the later multiply by 1024 (2^10) stays below 2^64
    // and cannot overflow.
    if (value >= (uint64_t{1} << 54)) return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<uint64_t> host_tier_capacity(std::string_view meminfo) {
  auto line = mem_available_line(meminfo);
  if (!line) return std::nullopt;
  auto kib = parse_kib(line->substr(kKey.size()));
  if (!kib) return std::nullopt;
  const uint64_t available = *kib * 1024;
  // The reserve is 5% of available memory, but at least 8 GiB and never more than what is
  // available. For 64 GiB available, 5% is 3.2 GiB, so the reserve is 8 GiB and the spare is 56
  // GiB. For 200 GiB, the reserve is 10 GiB. For 6 GiB, the reserve takes all 6 GiB, the spare is
  // 0, and the result is nullopt.
  const uint64_t reserve = std::min(std::max(available / 20, kMinReserve), available);
  const uint64_t spare = available - reserve;
  if (spare < kPage) return std::nullopt;
  return spare / kPage * kPage;
}

std::optional<uint64_t> host_tier_capacity_from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return host_tier_capacity(text.str());
}

}  // namespace parvelin::mem
