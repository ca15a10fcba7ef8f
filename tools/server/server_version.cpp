/*
 * Builds each version text once, on first call, from build-time values; the long text reuses the
 * trimmed package version and appends the revision, target and tool-chain version.
 */
#include "server/server_version.h"

#include <string_view>

namespace parvelin::server {
namespace {

std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = text.find_first_not_of(kSpace);
  // An empty or all-whitespace input yields an empty string.
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

const std::string& server_version() {
  static const std::string version = trimmed(PARVELIN_SERVER_VERSION);
  return version;
}

const std::string& long_version() {
  static const std::string text = server_version() +
                                  " (git " PARVELIN_GIT_REVISION
                                  ") linux-x86_64/gfx1152 ROCm " PARVELIN_ROCM_VERSION;
  return text;
}

}  // namespace parvelin::server
