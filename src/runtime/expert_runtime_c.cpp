// The flat boundary: no exception crosses it; failures leave their text in a per-thread slot
// that every query empties first.
#include "runtime/expert_runtime_c.h"

#include <cstring>
#include <optional>
#include <string>

#include "runtime/expert_runtime.h"

static_assert(sizeof(CacheInitArgs) == 40);
static_assert(offsetof(CacheInitArgs, available_bytes) == 8);
static_assert(offsetof(CacheInitArgs, model_layers) == 24);
static_assert(offsetof(CacheInitArgs, unused) == 32);
static_assert(offsetof(CacheInitArgs, experts_per_token) == 36);
static_assert(sizeof(CacheInitResult) == 24);
static_assert(offsetof(CacheInitResult, actual_bytes) == 16);
static_assert(sizeof(StoreRowInfo) == 56);
static_assert(offsetof(StoreRowInfo, aux_24) == 16);
static_assert(offsetof(StoreRowInfo, gate_type) == 40);
static_assert(offsetof(StoreRowInfo, layer_flags) == 52);

namespace parvelin::runtime {
namespace {

thread_local std::optional<std::string> last_error;

// Every NUL byte becomes a backslash and "0" so the text survives as a C string.
std::string escape_nul_bytes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

int fail(uint32_t code, const std::string& message) {
  last_error = escape_nul_bytes(message);
  return static_cast<int>(code);
}

template <class F>
int guarded(F&& body) noexcept {
  try {
    last_error.reset();
    return body();
  } catch (...) {
    try {
      return fail(kCodeInternal, "panic crossed expert-runtime callback boundary");
    } catch (...) {
      return static_cast<int>(kCodeInternal);
    }
  }
}

}  // namespace
}  // namespace parvelin::runtime

using parvelin::runtime::ExpertRuntime;
using parvelin::runtime::fail;
using parvelin::runtime::guarded;

extern "C" int expert_runtime_cache_init(void* runtime, const CacheInitArgs* args,
                                         CacheInitResult* result) {
  return guarded([&] {
    if (result != nullptr) std::memset(result, 0, sizeof *result);
    if (runtime == nullptr || args == nullptr || result == nullptr) {
      return fail(1, "null cache-init argument");
    }
    CacheInitArgs copy;
    std::memcpy(&copy, args, sizeof copy);
    auto initialised = static_cast<ExpertRuntime*>(runtime)->init_expert_cache(copy, false);
    if (!initialised) return fail(initialised.error().code, initialised.error().message);
    *result = *initialised;
    return 0;
  });
}

extern "C" int expert_runtime_layer_count(void* runtime, uint32_t* count) {
  return guarded([&] {
    if (count != nullptr) *count = 0;
    if (runtime == nullptr || count == nullptr) {
      return fail(1, "null expert runtime or layer-count output");
    }
    *count = static_cast<ExpertRuntime*>(runtime)->moe_rows();
    return 0;
  });
}

extern "C" int expert_runtime_layer_info(void* runtime, uint32_t row, StoreRowInfo* info) {
  return guarded([&] {
    if (info != nullptr) std::memset(info, 0, sizeof *info);
    if (runtime == nullptr || info == nullptr) {
      return fail(1, "null expert runtime or layer-info output");
    }
    auto found = static_cast<ExpertRuntime*>(runtime)->store_row(row);
    if (!found) return fail(found.error().code, found.error().message);
    *info = *found;
    return 0;
  });
}

extern "C" const char* expert_runtime_last_error(void) {
  const auto& slot = parvelin::runtime::last_error;
  return slot ? slot->c_str() : nullptr;
}
