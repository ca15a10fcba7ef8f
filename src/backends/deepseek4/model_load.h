// Turning a "deepseek4" image into a loaded model (hyper-parameters, host weights, expert
// runtime, GPU context and upload), its release, the device probe, cache seeding and cache
// counters.
#pragma once

#include <cstdint>
#include <memory>

#include "backends/deepseek4/model_records.h"
#include "engine/runtime_info.h"

namespace parvelin::deepseek4 {

// The loaded model, or null after the load's diagnostics on standard error.
std::unique_ptr<Ds4NativeModel> ds4_load_native_model(const char* path, int32_t device);
void ds4_free_native_model(std::unique_ptr<Ds4NativeModel> model);

int ds4_runtime_probe(int32_t device, RuntimeInfo* info, char* error, size_t error_length);

// Seeds the expert cache: from a plan (ids of row r at ids[offsets[r] .. offsets[r + 1]]) or,
// without one, by the runtime's own rule. Number seeded, or -1.
int32_t ds4_gpu_seed(Ds4NativeModel* model, const uint16_t* ids, const uint32_t* offsets,
                     uint32_t layer_count, uint32_t entry_count);

void ds4_cache_stats(const Ds4NativeModel* model, uint64_t* hits, uint64_t* misses,
                     uint64_t* car_substitutions, uint64_t* car_avoided);

}  // namespace parvelin::deepseek4
