// What the HTTP routes read of the shared server state: the fixed facts of the served model, the
// optional API key and one read of the engine's phase.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "model/model_family.h"

namespace parvelin::serve {

enum class PhaseKind : uint8_t { Loading, Ready, Failed };

// One read of the phase, taken under the phase lock.
struct PhaseReport {
  PhaseKind kind = PhaseKind::Loading;
  // Ready only: the engine is not shutting down and its request queue is still open.
  bool engine_available = false;
  // Ready only: the running engine's context window in tokens.
  uint64_t context_size = 0;
  // Failed only: the load failure text.
  std::string failure;
};

struct ServedModelFacts {
  std::string backend_id;
  std::string architecture;
  std::string quantization_profile;
  std::string model_fingerprint;
  std::optional<uint32_t> pack_version;
  uint32_t gguf_version = 0;
};

struct RouteState {
  std::string model_id;
  const model::ModelFamily* family = nullptr;
  ServedModelFacts facts;
  std::optional<std::string> api_key;
  std::function<PhaseReport()> read_phase;
};

}  // namespace parvelin::serve
