// Where the routed experts live: every one resident in GPU-visible memory behind the full expert
// pointer table, or streamed through the tiered expert cache with at least as many slots per
// layer as a token uses experts. Writes the two placement lines (and the direct-table line).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "backends/qwen35moe/qwen_gpu_table.h"
#include "backends/qwen35moe/shape.h"
#include "engine/native_engine_error.h"
#include "runtime/expert_runtime.h"
#include "settings/load_settings.h"

namespace parvelin::qwen35moe {

struct PlacementInput {
  const QwenGpuTable& gpu;
  QwenGpuContext* ctx;
  const QwenShape& shape;
  const settings::LoadSettings& settings;  // its overlay is installed around the runtime's cache set-up
  runtime::ExpertRuntime& runtime;
  uint64_t expert_stride = 0;
  uint64_t resident_bytes = 0;
  uint64_t probed_total_bytes = 0;
};

struct Placement {
  uint32_t slots_per_layer = 0;
};

EngineResult<Placement> place_experts(const PlacementInput& in);

struct HostMemory {
  uint64_t available = 0;
  uint64_t total = 0;
};

// MemAvailable and MemTotal of a /proc/meminfo text, in bytes; absent unless both read cleanly.
std::optional<HostMemory> host_mem_available(std::string_view meminfo);

}  // namespace parvelin::qwen35moe
