#include "runtime/next_layer_backfill.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "runtime/runtime_settings.h"

namespace parvelin::runtime {
namespace {

int32_t total_order_key(float value) {
  auto bits = std::bit_cast<int32_t>(value);
  if (bits < 0) bits ^= 0x7fffffff;
  return bits;
}

}  // namespace

bool ranks_before(const BackfillEntry& a, const BackfillEntry& b) {
  const int32_t ka = total_order_key(a.score);
  const int32_t kb = total_order_key(b.score);
  if (ka != kb) return ka > kb;
  return a.sequence > b.sequence;
}

void BackfillQueue::push(const BackfillEntry& entry) {
  if (entry.expert < 0 || static_cast<size_t>(entry.expert) >= queued.size()) return;
  if (queued[entry.expert] == 1) {
    std::erase_if(entries, [&](const BackfillEntry& e) { return e.expert == entry.expert; });
  }
  queued[entry.expert] = 1;
  auto at = std::find_if(entries.begin(), entries.end(),
                         [&](const BackfillEntry& e) { return ranks_before(entry, e); });
  entries.insert(at, entry);
}

void NextLayerBackfill::observe_routes(uint32_t layer, std::span<const int32_t> ids,
                                       std::span<const float> scores) {
  for (size_t i = 0; i < ids.size(); ++i) {
    ++sequence;
    const BackfillEntry entry{sequence, ids[i], i < scores.size() ? scores[i] : 0.0f};
    if (layer < queues.size()) queues[layer].push(entry);
  }
}

void NextLayerBackfill::record_layer_time(uint32_t layer, uint64_t seconds, uint32_t nanos) {
  if (layer >= layer_time_ns.size()) return;
  const u128 sample = u128{seconds} * 1000000000u + nanos;
  u128& smoothed = layer_time_ns[layer];
  smoothed = smoothed == 0 ? sample : (7 * smoothed + sample) / 8;
}

uint64_t NextLayerBackfill::allowance(uint32_t layer) {
  if (layer >= layer_time_ns.size() || layer_time_ns[layer] == 0 || chunk_bytes == 0) return 0;
  const double x = static_cast<double>(layer_time_ns[layer]) / 1e9 * h2d_bytes_per_sec * scale /
                   static_cast<double>(chunk_bytes);
  double n = 0.0;
  if (layer < carry.size()) {
    n = std::floor(x + carry[layer]);
    carry[layer] = x + carry[layer] - n;
  } else {
    n = std::floor(x);
  }
  if (!(n > 0.0)) return 0;
  if (n >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(n);
}

NextLayerBackfill new_next_layer_backfill(uint32_t model_layers, uint32_t experts_per_layer,
                                          uint64_t chunk_bytes) {
  NextLayerBackfill backfill;
  backfill.queues.resize(model_layers);
  for (BackfillQueue& queue : backfill.queues) queue.queued.assign(experts_per_layer, 0);
  backfill.layer_time_ns.assign(model_layers, 0);
  backfill.carry.assign(model_layers, 0.0);
  backfill.h2d_bytes_per_sec = backfill_h2d_bytes_per_sec();
  backfill.scale = backfill_scale();
  backfill.chunk_bytes = chunk_bytes;
  return backfill;
}

}  // namespace parvelin::runtime
