// What a native model offers its adapter besides the steps, the same for every family that runs
// on the shared GPU host code: the device probe, cache seeding and the cache counters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "backends/shared_gpu/context.h"
#include "engine/runtime_info.h"
#include "runtime/expert_runtime.h"

namespace parvelin::backends {

// Fills the record of `device` (its size must be preset); 0, or -1 with the reason in the
// buffer. The architecture name comes from the family's build of the GPU host code.
int native_runtime_probe(int32_t device, RuntimeInfo* info, char* error, size_t length,
                         int32_t (*device_arch)(int32_t device, char* buffer, size_t size));

// Seeds the expert cache: from a plan (ids of row r at ids[offsets[r] .. offsets[r + 1]]) or,
// without one, by the runtime's own rule. Number seeded, or -1 ("{line}: {error}" on standard
// error when the runtime refuses).
int32_t seed_native_cache(runtime::ExpertRuntime* runtime, shared_gpu::GpuContext* gpu,
                          int (*set_device)(shared_gpu::GpuContext* ctx), const uint16_t* ids,
                          const uint32_t* offsets, uint32_t layer_count, uint32_t entry_count,
                          const char* line);

// Hits and misses over every namespace of the cache, and the CAR counters; zeros without a
// runtime. Each out-pointer may be null.
void native_cache_stats(runtime::ExpertRuntime* runtime, uint64_t* hits, uint64_t* misses,
                        uint64_t* car_substitutions, uint64_t* car_avoided);

}  // namespace parvelin::backends
