// The per-model object through which backends reach routed-expert weights: the image's expert
// store, direct reads into staging buffers, and the Parvelin cache sized from device memory with
// one namespace per MoE row (or one shared prefill-window namespace), plus seeding, host-RAM
// preload, next-layer backfill and cache-aware routing. Driven by one thread at a time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "car/car_state.h"
#include "car/car_substitute.h"
#include "car/residency_probe.h"
#include "io/aligned_buffer.h"
#include "io/backing_file.h"
#include "mem/memory_backend.h"
#include "mem/parvelin.h"
#include "runtime/cache_sizing.h"
#include "runtime/expert_runtime_c.h"
#include "runtime/next_layer_backfill.h"
#include "runtime/runtime_error.h"
#include "storage/expert_store.h"

namespace parvelin::runtime {

inline constexpr size_t kReaderSlots = 32;
inline constexpr size_t kStagingBuffers = 32;
inline constexpr size_t kMaxAcquire = 16;
inline constexpr size_t kMaxDirectRead = 32;
inline constexpr size_t kMaxPrefetch = 64;
inline constexpr uint64_t kNoRow = UINT64_MAX;
// No model comes near this many layers; a larger number in a store row means a damaged image.
inline constexpr uint32_t kMaxLogicalLayers = 65536;

struct LayerSpan {
  uint64_t data_offset = 0;
  uint32_t n_experts = 0;
};

struct ExpertCacheState {
  std::vector<mem::NamespaceId> namespaces;  // per MoE row, ascending logical layer; normal mode
  std::vector<uint64_t> layer_table;         // per logical layer: namespace index or row ordinal
  std::vector<uint64_t> expert_ids;          // 0 .. experts_per_layer - 1
  std::vector<mem::Lease> held_leases;
  std::vector<std::vector<uint64_t>> window_rows;  // prefill-window chunk ids per row
  std::shared_ptr<mem::Parvelin> cache;
  std::optional<mem::NamespaceId> window_cache;
  uint32_t window_active = 0;
  uint32_t window_experts = 0;  // K
  uint32_t window_layers = 0;   // LAYERS
  uint32_t slots_per_layer = 0;
  uint32_t experts_per_layer = 0;
  bool window_unseeded_reported = false;
};

class ExpertRuntime {
 public:
  // Opens the image's expert store, checks every row against the file and prepares the direct
  // read path. Reads DORV_PARVELIN_DIRECT and the DORV_CAR_* settings.
  static RuntimeResult<std::unique_ptr<ExpertRuntime>> open_expert_source(const std::string& path);
  ~ExpertRuntime();

  RuntimeResult<CacheInitResult> init_expert_cache(const CacheInitArgs& args, bool force_staged);
  RuntimeResult<StoreRowInfo> store_row(uint64_t row) const;

  uint32_t moe_rows() const { return moe_rows_; }
  uint64_t expert_stride() const { return expert_stride_; }
  std::span<void* const> staging_ptrs() const { return staging_ptrs_; }
  const ExpertCacheState* cache_state() const { return cache_.get(); }
  bool has_backfill() const { return backfill_.has_value(); }
  const NextLayerBackfill* backfill() const { return backfill_ ? &*backfill_ : nullptr; }
  car::CarState& car() { return car_; }

  // Leases the experts (waiting for loads) and returns their device addresses in id order; the
  // leases are held until release_held_leases.
  RuntimeResult<std::vector<void*>> acquire_experts(int32_t layer, std::span<const int32_t> ids);
  void release_held_leases();
  // Reads expert ids[i] of the layer into staging buffer i, all at once; no cache involved.
  RuntimeResult<std::span<void* const>> read_experts_direct(uint32_t layer,
                                                            std::span<const int32_t> ids);
  RuntimeResult<void> prefetch_experts(int32_t layer, std::span<const int32_t> ids);
  RuntimeResult<void> expert_residency_map(uint32_t layer, std::span<uint8_t> out) const;
  RuntimeResult<mem::ResidencyState> expert_residency_state(uint32_t layer, uint32_t expert) const;
  RuntimeResult<bool> expert_is_resident(int32_t layer, int32_t expert) const;
  RuntimeResult<bool> expert_is_loading_or_resident(int32_t layer, int32_t expert) const;

  // Fills the cache from a seed plan (row r's ids are ids[offsets[r] .. offsets[r + 1]]) or, with
  // full coverage, with every expert. Returns the number of experts seeded.
  RuntimeResult<int32_t> seed_expert_cache(std::optional<std::span<const uint16_t>> ids,
                                           std::optional<std::span<const uint32_t>> offsets);
  void backfill_observe_routes(uint32_t layer, std::span<const int32_t> ids,
                               std::span<const float> scores);
  void backfill_record_layer_time(uint32_t layer, uint64_t seconds, uint32_t nanos);
  RuntimeResult<void> next_layer_backfill(uint32_t layer);
  // True when the prefill window is on and seeding gave every row its experts; a window that
  // was never seeded (no frequency profile) cannot drive a prefill and counts as off, which
  // the first such answer logs.
  bool prefill_window_ready();
  RuntimeResult<void> prefill_window_prepare(uint32_t layer);
  RuntimeResult<void> prefill_window_advance(uint32_t layer);
  RuntimeResult<void> seed_prefill_window_row(uint64_t row);

  uint32_t car_substitute_resident(car::CarRoute& route, car::CarOutcome& outcome);

 private:
  struct ReaderSlot {
    std::mutex lock;
    io::ReadContext context;
  };
  struct ChunkTarget {
    mem::NamespaceId ns;
    std::vector<uint64_t> chunks;
  };

  ExpertRuntime() = default;
  RuntimeResult<uint64_t> layer_entry(uint32_t layer) const;
  mem::NamespaceId namespace_of(uint64_t entry) const;
  uint64_t chunk_of(uint64_t entry, uint64_t expert) const;
  RuntimeResult<ChunkTarget> target_for(uint32_t layer, std::span<const int32_t> ids,
                                        bool runtime_prefix) const;
  RuntimeResult<void> request_expert_loads(uint32_t layer, std::span<const int32_t> ids);
  RuntimeResult<void> read_one(void* dst, uint64_t offset);
  RuntimeResult<void> build_namespaces(ExpertCacheState& state, uint64_t window_bytes);
  RuntimeResult<void> preload_and_backfill(ExpertCacheState& state, uint32_t model_layers);
  RuntimeResult<int32_t> seed_rows(std::vector<std::vector<uint64_t>> lists);
  RuntimeResult<int32_t> seed_window(std::vector<std::vector<uint64_t>> lists);
  uint64_t host_tier_required_bytes(const ExpertCacheState& state) const;
  RuntimeResult<void> preload_host_tier(const ExpertCacheState& state);
  size_t row_count(const ExpertCacheState& state) const;

  std::string path_;
  ExpertStore store_;
  uint32_t moe_rows_ = 0;
  std::array<ReaderSlot, kReaderSlots> reader_slots_;
  std::vector<std::optional<LayerSpan>> layer_spans_;
  std::vector<io::AlignedBuffer> staging_buffers_;
  std::vector<void*> staging_ptrs_;
  io::BackingFilePtr source_;
  std::atomic<uint64_t> read_counter_{0};
  uint64_t expert_stride_ = 0;
  std::unique_ptr<ExpertCacheState> cache_;
  std::optional<NextLayerBackfill> backfill_;
  car::CarState car_;
  bool cache_initialised_ = false;

  friend class RuntimeResidencyProbe;
};

// Residency as cache-aware routing sees it; a loading expert counts when backfill is on.
class RuntimeResidencyProbe final : public car::ResidencyProbe {
 public:
  explicit RuntimeResidencyProbe(const ExpertRuntime& runtime)
      : runtime_(runtime), loading_counts_(runtime.has_backfill()) {}
  bool is_resident(int32_t layer, int32_t expert) const override;

 private:
  const ExpertRuntime& runtime_;
  bool loading_counts_;
};

}  // namespace parvelin::runtime
