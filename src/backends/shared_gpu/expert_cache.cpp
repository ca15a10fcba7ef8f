// Expert-cache sizing and initialisation, and the map from model layers to compact MoE rows.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "backends/shared_gpu/expert_bridge.h"
#include "runtime/expert_runtime_c.h"

namespace parvelin::shared_gpu {
namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kDefaultReserveMiB = 16384;
constexpr uint64_t kGiB = 1ull << 30;

uint64_t mem_available_bytes() {
  FILE* file = std::fopen("/proc/meminfo", "r");
  if (file == nullptr) return 0;
  char line[256];
  size_t kib = 0;
  bool found = false;
  while (!found && std::fgets(line, sizeof line, file) != nullptr) {
    found = std::sscanf(line, "MemAvailable: %zu kB", &kib) == 1;
  }
  std::fclose(file);
  return found ? static_cast<uint64_t>(kib) * 1024u : 0;
}

const char* runtime_error_text() {
  const char* text = expert_runtime_last_error();
  return text != nullptr ? text : "";
}

struct Budget {
  uint64_t available = 0;
  uint64_t reserve = 0;
};

// False (message printed) when the budget cannot be known.
bool cache_budget(const GpuContext& ctx, Budget* budget) {
  const int32_t target = ctx.cache_target_mb;
  if (target == 0) return true;
  if (ctx.unified_memory) {
    budget->reserve = cache_reserve_setting(setting_lookup(ctx.family, "DORV_CACHE_RESERVE_MB"));
    budget->available = mem_available_bytes();
    if (budget->available == 0) {
      std::fprintf(stderr,
                   "GPU: host MemAvailable is unavailable; refusing to guess a unified-mapped "
                   "cache budget\n");
      return false;
    }
    return true;
  }
  const bool ds4 = ctx.family == Family::Ds4;
  if (target >= 1 && !ds4) {
    budget->available = static_cast<uint64_t>(target) * kMiB;
    return true;
  }
  size_t free_bytes = 0;
  size_t total_bytes = 0;
  const bool known = hipMemGetInfo(&free_bytes, &total_bytes) == hipSuccess && free_bytes != 0;
  if (target >= 1) {  // DeepSeek-4: a target beyond free memory is clamped
    const uint64_t wanted = static_cast<uint64_t>(target) * kMiB;
    if (known && wanted > free_bytes) {
      std::fprintf(stderr,
                   "GPU: expert cache target %d MiB exceeds free VRAM %llu MiB; clamping to "
                   "available budget\n",
                   target, static_cast<unsigned long long>(free_bytes / kMiB));
      budget->available = free_bytes;
      budget->reserve = auto_cache_reserve(free_bytes);
    } else {
      budget->available = wanted;
    }
    return true;
  }
  if (!known) {
    std::fprintf(stderr, "GPU: hipMemGetInfo failed\n");
    return false;
  }
  budget->available = free_bytes;
  budget->reserve = ds4 ? auto_cache_reserve(free_bytes) : free_bytes / 12;
  return true;
}

// Marks each MoE row's model layer and numbers the marked layers in ascending order.
int build_row_map(GpuContext& ctx) {
  ctx.moe_row_of_layer = new (std::nothrow) int32_t[static_cast<size_t>(ctx.n_layers)];
  if (ctx.moe_row_of_layer == nullptr) {
    std::fprintf(stderr, "GPU: MoE frequency-row map: OOM\n");
    return -1;
  }
  for (int32_t l = 0; l < ctx.n_layers; ++l) ctx.moe_row_of_layer[l] = -1;
  uint32_t rows = 0;
  if (expert_runtime_layer_count(ctx.expert_runtime, &rows) != 0 ||
      static_cast<int64_t>(rows) != ctx.moe_rows) {
    std::fprintf(stderr, "GPU: expert layer-count query failed: %s\n", runtime_error_text());
    return -1;
  }
  std::vector<bool> marked(static_cast<size_t>(ctx.n_layers), false);
  for (uint32_t r = 0; r < rows; ++r) {
    StoreRowInfo info{};
    if (expert_runtime_layer_info(ctx.expert_runtime, r, &info) != 0 ||
        info.logical_layer >= static_cast<uint32_t>(ctx.n_layers)) {
      std::fprintf(stderr, "GPU: expert layer-info query failed at row %u: %s\n", r,
                   runtime_error_text());
      return -1;
    }
    marked[info.logical_layer] = true;
  }
  int32_t next = 0;
  for (int32_t l = 0; l < ctx.n_layers; ++l) {
    if (marked[static_cast<size_t>(l)]) ctx.moe_row_of_layer[l] = next++;
  }
  if (next != ctx.moe_rows) {
    std::fprintf(stderr, "GPU: compact MoE row count changed (%d != %d)\n", next, ctx.moe_rows);
    return -1;
  }
  return 0;
}

}  // namespace

void set_cache_target_mb(GpuContext* ctx, int32_t mib) {
  if (ctx != nullptr) ctx->cache_target_mb = mib;
}

void set_expert_runtime(GpuContext* ctx, void* runtime) {
  if (ctx != nullptr) ctx->expert_runtime = runtime;
}

uint64_t cache_reserve_setting(const char* value) {
  if (value != nullptr && value[0] != '\0') {
    errno = 0;
    char* end = nullptr;
    const unsigned long long mib = std::strtoull(value, &end, 10);
    if (errno == 0 && end != value && *end == '\0' && mib < (1ull << 44)) return mib * kMiB;
  }
  std::fprintf(stderr, "GPU: invalid DORV_CACHE_RESERVE_MB=%s; using %llu MiB\n",
               value != nullptr ? value : "", static_cast<unsigned long long>(kDefaultReserveMiB));
  return kDefaultReserveMiB * kMiB;
}

uint64_t auto_cache_reserve(uint64_t free_bytes) {
  const char* value = setting_lookup(Family::Ds4, "DORV_CACHE_RESERVE_MB");
  if (value != nullptr && value[0] != '\0') {
    const uint64_t reserve = cache_reserve_setting(value);
    if (reserve < free_bytes) return reserve;
  }
  if (free_bytes > 2 * kGiB && free_bytes < 24 * kGiB) return 2 * kGiB;
  return free_bytes / 12;
}

int init_expert_cache(GpuContext* ctx) {
  if (ctx == nullptr || ctx->expert_runtime == nullptr) {
    std::fprintf(stderr, "GPU: expert runtime is not configured\n");
    return -1;
  }
  Budget budget;
  if (!cache_budget(*ctx, &budget)) return -1;
  CacheInitArgs args{};
  args.requested_mib = ctx->cache_target_mb;
  args.available_bytes = budget.available;
  args.reserve_bytes = budget.reserve;
  args.model_layers = static_cast<uint32_t>(ctx->n_layers);
  args.experts_per_layer = static_cast<uint32_t>(ctx->n_experts_total);
  args.unused = ctx->unified_memory ? 1u : 0u;
  args.experts_per_token = static_cast<uint32_t>(std::max(ctx->n_experts_used, 0));
  CacheInitResult result{};
  if (expert_runtime_cache_init(ctx->expert_runtime, &args, &result) != 0) {
    std::fprintf(stderr, "GPU: expert cache init failed: %s\n", runtime_error_text());
    return -1;
  }
  ctx->moe_rows = static_cast<int32_t>(result.moe_layers);
  return build_row_map(*ctx);
}

}  // namespace parvelin::shared_gpu
