#include "runtime/cache_sizing.h"

#include <algorithm>
#include <cstdio>

#include "common/format.h"

namespace parvelin::runtime {
namespace {

const char* mode_name(SizingMode mode) {
  switch (mode) {
    case SizingMode::Target:
      return "target";
    case SizingMode::Auto:
      return "auto";
    default:
      return "disabled";
  }
}

std::string mib(uint64_t bytes) { return std::to_string(bytes >> 20); }

std::string token_floor_message(uint32_t slots, uint32_t experts_per_token) {
  return "expert cache holds " + std::to_string(slots) +
         " slots per MoE layer but one token needs " + std::to_string(experts_per_token) +
         " experts in a layer; raise DORV_CACHE_MB (--cache-mb)";
}

}  // namespace

std::string cache_sizing_line(const CacheSizing& s, const char* status) {
  const double coverage =
      s.experts_per_layer == 0 ? 0.0 : s.slots_per_layer * 100.0 / s.experts_per_layer;
  return std::string("GPU: expert_cache_sizing mode=") + mode_name(s.mode) +
         " requested_mib=" + mib(s.requested_bytes) + " available_mib=" + mib(s.available_bytes) +
         " reserve_mib=" + mib(s.reserve_bytes) + " safe_mib=" + mib(s.safe_bytes) +
         " actual_mib=" + mib(s.actual_bytes) +
         " slots_per_layer=" + std::to_string(s.slots_per_layer) +
         " moe_layers=" + std::to_string(s.moe_layers) + " coverage_pct=" + fixed(coverage, 1) +
         " status=" + status + "\n";
}

void log_cache_sizing(const CacheSizing& sizing, const char* status) {
  const std::string line = cache_sizing_line(sizing, status);
  std::fputs(line.c_str(), stderr);
}

RuntimeResult<CacheSizing> size_expert_cache(const SizingInput& in) {
  CacheSizing s;
  s.available_bytes = in.available_bytes;
  s.reserve_bytes = in.reserve_bytes;
  s.moe_layers = in.moe_rows;
  s.experts_per_layer = in.experts_per_layer;
  if (in.requested_mib == 0) {
    s.mode = SizingMode::Disabled;
  } else if (in.requested_mib > 0) {
    s.mode = SizingMode::Target;
    s.requested_bytes = static_cast<uint64_t>(in.requested_mib) << 20;
  } else {
    s.mode = SizingMode::Auto;
  }
  s.safe_bytes = in.available_bytes > in.reserve_bytes ? in.available_bytes - in.reserve_bytes : 0;
  if (s.mode == SizingMode::Disabled) return s;
  if (in.expert_stride == 0 || in.moe_rows == 0) {
    return runtime_fail(kCodeArgument, "expert runtime: invalid zero cache dimension");
  }
  const uint64_t budget =
      s.mode == SizingMode::Target ? std::min(s.requested_bytes, s.safe_bytes) : s.safe_bytes;
  const uint64_t total_slots = budget / in.expert_stride;
  if (total_slots < in.moe_rows) {
    log_cache_sizing(s, "insufficient");
    return runtime_fail(kCodeCache, "safe cache budget cannot provide one slot for each of " +
                                        std::to_string(in.moe_rows) + " MoE layers");
  }
  s.slots_per_layer =
      static_cast<uint32_t>(std::min<uint64_t>(in.experts_per_layer, total_slots / in.moe_rows));
  // A token leases all its experts of a layer at once; with fewer slots every token would fail.
  if (s.slots_per_layer < in.experts_per_token) {
    log_cache_sizing(s, "insufficient");
    return runtime_fail(kCodeCache, token_floor_message(s.slots_per_layer, in.experts_per_token));
  }
  uint64_t actual = 0;
  if (__builtin_mul_overflow(uint64_t{s.slots_per_layer}, in.expert_stride, &actual) ||
      __builtin_mul_overflow(actual, uint64_t{in.moe_rows}, &actual)) {
    return runtime_fail(kCodeArgument, "expert runtime: cache size overflow");
  }
  s.actual_bytes = actual;
  return s;
}

}  // namespace parvelin::runtime
