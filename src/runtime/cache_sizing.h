// How much of the device the expert cache takes: the caller's target or everything that is safe
// (available less reserve), as whole expert slots, the same number for every MoE row.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/runtime_error.h"

namespace parvelin::runtime {

enum class SizingMode : uint8_t { Disabled = 0, Target = 1, Auto = 2 };

struct CacheSizing {
  uint64_t requested_bytes = 0;
  uint64_t available_bytes = 0;
  uint64_t reserve_bytes = 0;
  uint64_t safe_bytes = 0;
  uint64_t actual_bytes = 0;
  uint32_t slots_per_layer = 0;
  uint32_t moe_layers = 0;
  uint32_t experts_per_layer = 0;
  SizingMode mode = SizingMode::Disabled;
};

struct SizingInput {
  int32_t requested_mib = 0;  // 0 disables, negative is automatic
  uint64_t available_bytes = 0;
  uint64_t reserve_bytes = 0;
  uint64_t expert_stride = 0;
  uint32_t moe_rows = 0;
  uint32_t experts_per_layer = 0;
  uint32_t experts_per_token = 0;  // the fewest slots a row may have; 0: no floor
};

// The sizing, or an error. A budget below one slot per row, or below one token's experts per
// row, logs the "insufficient" line first.
RuntimeResult<CacheSizing> size_expert_cache(const SizingInput& input);

// "GPU: expert_cache_sizing ..." with the given status, to standard error.
void log_cache_sizing(const CacheSizing& sizing, const char* status);
std::string cache_sizing_line(const CacheSizing& sizing, const char* status);

}  // namespace parvelin::runtime
