// Next-layer backfill: while one layer computes, the recently routed experts of the next MoE
// layer are requested, as many as the host-to-device link can move in the layer's smoothed time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace parvelin::runtime {

using u128 = unsigned __int128;

struct BackfillEntry {
  uint64_t sequence = 0;
  int32_t expert = 0;
  float score = 0.0f;
};

// Best first: higher score by the IEEE total order, then newer sequence.
bool ranks_before(const BackfillEntry& a, const BackfillEntry& b);

struct BackfillQueue {
  std::vector<BackfillEntry> entries;  // best first
  std::vector<uint8_t> queued;         // 1 while the expert has an entry

  // Inserts (replacing the expert's older entry); experts outside the layer are dropped.
  void push(const BackfillEntry& entry);
};

struct NextLayerBackfill {
  std::vector<BackfillQueue> queues;  // one per logical layer
  std::vector<u128> layer_time_ns;
  std::vector<double> carry;
  double h2d_bytes_per_sec = 0.0;
  double scale = 1.0;
  uint64_t chunk_bytes = 0;
  uint64_t sequence = 0;

  void observe_routes(uint32_t layer, std::span<const int32_t> ids, std::span<const float> scores);
  void record_layer_time(uint32_t layer, uint64_t seconds, uint32_t nanos);
  // Experts the link can move during layer |layer| this step (with the fractional carry).
  uint64_t allowance(uint32_t layer);
};

// Reads the rate and scale settings of the calling thread.
NextLayerBackfill new_next_layer_backfill(uint32_t model_layers, uint32_t experts_per_layer,
                                          uint64_t chunk_bytes);

}  // namespace parvelin::runtime
