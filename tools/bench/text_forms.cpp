#include "bench/text_forms.h"

#include <system_error>

#include "common/os_error.h"
#include "common/text.h"

namespace parvelin::bench {

std::string path_text(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

Expected<std::string> canonical_path_text(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (ec) {
    return unexpected(Error("resolving " + path_text(path), Error(os_error_text(ec.value()))));
  }
  return path_text(resolved);
}

bool is_regular_file_test(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace parvelin::bench
