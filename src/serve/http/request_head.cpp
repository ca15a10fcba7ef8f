#include "serve/http/request_head.h"

#include <algorithm>
#include <cctype>

namespace parvelin::serve {
namespace {

// RFC 3986 scheme ":" "//": where the authority of an absolute-form target begins, or 0.
size_t authority_start(std::string_view target) {
  const size_t colon = target.find("://");
  if (colon == std::string_view::npos || !std::isalpha(static_cast<unsigned char>(target[0]))) {
    return 0;
  }
  const std::string_view scheme = target.substr(0, colon);
  const bool valid = std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
  return valid ? colon + 3 : 0;
}

}  // namespace

std::string target_path(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (const size_t start = authority_start(path); start > 0) {
    const size_t slash = path.find('/', start);
    path = slash == std::string_view::npos ? "/" : path.substr(slash);
  }
  return std::string(path);
}

}  // namespace parvelin::serve
