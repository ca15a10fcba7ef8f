/*
 * Decides where expert weights live and sizes the expert cache. place_experts computes the bytes
 * of every expert, asks HIP for free memory and whether the device is integrated, then picks a
 * capacity and reserve. On a discrete device that is free memory with the configured reserve. On
 * an integrated device it is device memory when free covers experts plus reserve; otherwise host
 * MemAvailable from /proc/meminfo, or probed total minus resident bytes. The expert runtime then
 * sizes the cache; fewer than eight slots per layer fails. When every expert fits, the whole table
 * is leased for the backend's life.
 */
#include "backends/qwen35moe/qwen_placement.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backends/qwen35moe/qwen_gpu_error.h"
#include "common/parse_decimal.h"
#include "settings/current_settings.h"

namespace parvelin::qwen35moe {
namespace {

constexpr uint64_t kMiB = 1048576;
// 4 GiB, used when cache_reserve_mb is unset.
constexpr uint64_t kDefaultReserve = uint64_t{4} << 30;
constexpr uint32_t kMinSlotsPerLayer = 8;
// Larger values would overflow the byte count.
constexpr uint64_t kMaxMeminfoKib = 18014398509481983;
// Experts are leased 16 ids per call; with 40 experts a layer takes calls of 16, 16 and 8.
constexpr uint32_t kAcquireChunk = 16;

// Device is chosen only on an integrated device whose free memory covers experts plus reserve; it
// reaches init_expert_cache as its boolean flag.
enum class Requested { Auto, Device };

// Saturating helpers let an oversized setting compare as too large rather than wrapping to a small
// value.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// Returns nullopt if the file cannot be opened or read; parsing is left to host_mem_available.
std::optional<HostMemory> read_host_memory() {
  std::ifstream file("/proc/meminfo");
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return host_mem_available(text.str());
}

void print(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

// Every expert of every layer leased for the life of the backend, addresses layer-major.
EngineResult<void> acquire_full_expert_table(const PlacementInput& in) {
  const QwenShape& s = in.shape;
  std::vector<void*> table;
  table.reserve(uint64_t{s.layers} * s.experts);
  for (uint32_t layer = 0; layer < s.layers; ++layer) {
    for (uint32_t first = 0; first < s.experts; first += kAcquireChunk) {
      std::vector<int32_t> ids;
      // std::min shortens the last chunk when experts is not a multiple of 16.
      for (uint32_t e = first; e < std::min(first + kAcquireChunk, s.experts); ++e) {
        ids.push_back(static_cast<int32_t>(e));
      }
      auto addresses = in.runtime.acquire_experts(static_cast<int32_t>(layer), ids);
      if (!addresses) {
        return engine_fail(NativeErrorKind::ResourceExhausted, addresses.error().message);
      }
      table.insert(table.end(), addresses->begin(), addresses->end());
    }
  }
  // The entry count crosses the table as int32_t.
  if (table.size() > 2147483647u) {
    return engine_fail(NativeErrorKind::ResourceExhausted, "Qwen expert pointer table exceeds i32");
  }
  if (in.gpu.set_expert_table(in.ctx, table.data(), static_cast<int32_t>(table.size())) != 0) {
    return unexpected(qwen_gpu_error(in.gpu, in.ctx, "setting direct full expert pointer table"));
  }
  print("GPU: qwen_expert_table placement=direct");
  return {};
}

}  // namespace

// Reads only MemTotal and MemAvailable lines, and both must appear. A bad number, a value over
// kMaxMeminfoKib or a unit other than kB fails the whole parse, and a later duplicate line
// overrides an earlier one. Example: "MemAvailable: 1024 kB" gives 1048576 bytes.
std::optional<HostMemory> host_mem_available(std::string_view meminfo) {
  std::optional<uint64_t> available;
  std::optional<uint64_t> total;
  std::istringstream lines{std::string(meminfo)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, number, unit;
    fields >> name;
    if (name != "MemTotal:" && name != "MemAvailable:") continue;
    fields >> number >> unit;
    auto kib = parse_decimal<uint64_t>(number);
    if (!kib || *kib > kMaxMeminfoKib || unit != "kB") return std::nullopt;
    (name == "MemTotal:" ? total : available) = *kib * 1024;
  }
  if (!available || !total) return std::nullopt;
  return HostMemory{*available, *total};
}

EngineResult<Placement> place_experts(const PlacementInput& in) {
  const QwenShape& s = in.shape;
  uint64_t expert_bytes = 0;
  // layers * experts cannot overflow in uint64_t for uint32_t operands; only the multiply by the
  // stride is checked.
  if (__builtin_mul_overflow(in.expert_stride, uint64_t{s.layers} * s.experts, &expert_bytes)) {
    return engine_fail(NativeErrorKind::ResourceExhausted, "Qwen expert size overflow");
  }
  const uint64_t configured_reserve =
      in.settings.cache_reserve_mb ? saturating_mul(*in.settings.cache_reserve_mb, kMiB)
                                   : kDefaultReserve;
  uint64_t free = 0;
  uint64_t total = 0;
  if (int32_t status = in.gpu.memory_info(&free, &total); status != 0) {
    return engine_fail(NativeErrorKind::ExecutionFailed,
                       "HIP memory query failed with status " + std::to_string(status));
  }
  int32_t integrated_value = 0;
  if (int32_t status = in.gpu.integrated(in.settings.device, &integrated_value); status != 0) {
    return engine_fail(NativeErrorKind::ExecutionFailed,
                       "HIP integrated-device query failed with status " + std::to_string(status));
  }
  const bool integrated = integrated_value != 0;

  Requested requested = Requested::Auto;
  uint64_t capacity = free;
  uint64_t reserve = configured_reserve;
  // Example: experts 20 GiB, reserve 4 GiB. Free 30 GiB picks Device with capacity 30 GiB. Free 16
  // GiB switches to host memory with reserve max(total / 4, 4 GiB), which is 16 GiB for a 64 GiB
  // host.
  if (integrated && free >= saturating_add(expert_bytes, configured_reserve)) {
    requested = Requested::Device;
  } else if (integrated) {
    if (auto host = read_host_memory()) {
      capacity = host->available;
      reserve = std::max(host->total / 4, configured_reserve);
    } else {
      // Floors at 0 when resident bytes reach the probed total.
      capacity = in.probed_total_bytes > in.resident_bytes
                     ? in.probed_total_bytes - in.resident_bytes
                     : 0;
    }
  }
  print(std::string("GPU: qwen_expert_placement requested=") +
        (requested == Requested::Device ? "Device" : "Auto") +
        " integrated=" + (integrated ? "true" : "false") +
        " expert_mib=" + std::to_string(expert_bytes / kMiB) +
        " configured_reserve_mib=" + std::to_string(configured_reserve / kMiB) +
        " effective_reserve_mib=" + std::to_string(reserve / kMiB) +
        " hip_free_mib=" + std::to_string(free / kMiB) +
        " hip_total_mib=" + std::to_string(total / kMiB) +
        " capacity_mib=" + std::to_string(capacity / kMiB));

  CacheInitArgs args{};
  // -1 stands for no cache_mb setting.
  args.requested_mib = in.settings.cache_mb.value_or(-1);
  args.available_bytes = capacity;
  args.reserve_bytes = reserve;
  args.model_layers = s.layers;
  args.experts_per_layer = s.experts;
  args.unused = integrated ? 1u : 0u;
  CacheInitResult initialised{};
  {
    settings::ScopedSettings scope(&in.settings.settings);
    auto cache = in.runtime.init_expert_cache(args, requested == Requested::Device);
    if (!cache) {
      return engine_fail(NativeErrorKind::ResourceExhausted,
                         "Qwen expert cache initialization failed: " + cache.error().message);
    }
    initialised = *cache;
  }
  // A disabled cache counts as 0 slots, so it always fails the minimum.
  const uint32_t slots = initialised.enabled != 0 ? initialised.slots_per_layer : 0;
  if (slots < kMinSlotsPerLayer) {
    return engine_fail(NativeErrorKind::ResourceExhausted,
                       "Qwen requires at least " + std::to_string(kMinSlotsPerLayer) +
                           " expert cache slots per layer; initialized " + std::to_string(slots));
  }
  const runtime::ExpertCacheState* state = in.runtime.cache_state();
  std::string selected = "None";
  std::string tier = "None";
  if (state != nullptr && state->cache != nullptr) {
    // The logged labels depend only on the staged flag.
    const bool staged = state->cache->stats().staged;
    selected = staged ? "Some(HbmStaged)" : "Some(UnifiedMapped)";
    tier = staged ? "Some(Hbm)" : "Some(GpuVisibleHost)";
  }
  print("GPU: qwen_expert_placement selected=" + selected + " tier=" + tier +
        " slots_per_layer=" + std::to_string(slots) +
        " actual_mib=" + std::to_string(initialised.actual_bytes / kMiB));
  // The full table is leased only when slots equal experts, matching the all-resident flag set in
  // load.
  if (slots == s.experts) {
    if (auto ok = acquire_full_expert_table(in); !ok) return unexpected(std::move(ok).error());
  }
  return Placement{slots};
}

}  // namespace parvelin::qwen35moe
