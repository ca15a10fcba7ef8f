// What the batched prefill shares with the decode layer: the rope parameters of a layer, and the
// per-token compressor and attention steps (run by the prefill's per-token mode on one token's
// rows of the batched buffers).
#pragma once

#include <cstdint>

#include "backends/deepseek4/gpu/ds4_device_state.h"
#include "backends/deepseek4/layer_rotation.h"

namespace parvelin::deepseek4 {

inline constexpr int32_t kF16Type = 1;
inline constexpr int32_t kQ8_0Type = 8;
inline constexpr int32_t kIndexerHeads = 64;
inline constexpr int32_t kIndexerHeadDim = 128;
inline constexpr int32_t kIndexerTopK = 512;
// The Q4_K prefill takes the per-pair down kernel and the fixed-route reduction for chunks of
// exactly this many tokens, the atomic kernel otherwise.
inline constexpr int32_t kQ4kPairChunk = 2048;

// Rope parameters of a layer: plain rope on the first two layers, YaRN scaling after them.
using Rope = backends::Rotation;
Rope rope_of(const Ds4DecodeState& s, int32_t layer);

// One token's rows: the mixed input, the query latent, the queries and the attention output.
struct TokenRows {
  const float* h = nullptr;
  const float* qr = nullptr;
  const float* q = nullptr;
  float* heads = nullptr;
};

// Stores the token at position p into the layer's compressor window (and the indexer's, when
// the layer has one and `indexer_setting` allows it) and emits an entry when a group closes.
void compress_token(Ds4GpuContext* ctx, Ds4DecodeState& s, const Ds4DeviceLayer& d, int32_t layer,
                    int32_t p, const Rope& r, const float* h, bool indexer_setting);
// Sink attention of the token at p over its window and the layer's compressed entries (all, or
// the indexer's selection once there are more than 512).
void attend_token(Ds4GpuContext* ctx, Ds4DecodeState& s, const Ds4DeviceLayer& d, int32_t layer,
                  int32_t p, const Rope& r, bool compressed, const TokenRows& rows,
                  bool indexer_setting);

// The most shared memory a decode attention launch of layer `d` asks for anywhere in the context:
// the token at its last position attends to the most rows (its window plus the compressed rows of
// the form attend_token takes there). Needs the caches allocated: their presence decides the form.
int64_t ds4_decode_shared_bytes(const Ds4GpuContext* ctx, const Ds4DecodeState& s,
                                const Ds4DeviceLayer& d);

// A HIP call of the prefill, checked by the shared convention.
#define DS4_PREFILL_HIP(ctx, call) \
  ::parvelin::shared_gpu::hip_call_ok(ctx, call, #call, __FILE__, __LINE__)

}  // namespace parvelin::deepseek4
