/*
 * Keeps one optional text per thread in a function-local thread_local slot. set_last_error escapes
 * NUL bytes before storing, because catalog_last_error hands out c_str(), which would end the text
 * at the first NUL.
 */
#include "kernels/last_error.h"

#include <cstring>
#include <optional>

namespace parvelin::kernels {

namespace {

std::optional<std::string>& last_error_slot() {
  thread_local std::optional<std::string> slot;
  return slot;
}

}  // namespace

std::string escape_nul_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const void* nul = std::memchr(bytes.data(), '\0', bytes.size());
    if (nul == nullptr) {
      out.append(bytes);
      break;
    }
    const size_t run = static_cast<size_t>(static_cast<const char*>(nul) - bytes.data());
    out.append(bytes.substr(0, run));
    out.append("\\0");
    // The +1 skips the NUL itself. For "a\0b" the loop appends "a" and then "\\0", and the next
    // pass appends "b".
    bytes.remove_prefix(run + 1);
  }
  return out;
}

void store_catalog_last_error(std::string text) { last_error_slot() = std::move(text); }

void set_last_error(std::string_view message) {
  store_catalog_last_error(escape_nul_bytes(message));
}

const char* catalog_last_error() {
  const auto& slot = last_error_slot();
  // The pointer belongs to the stored string, so the next store on this thread can leave it
  // dangling.
  return slot ? slot->c_str() : nullptr;
}

}  // namespace parvelin::kernels
