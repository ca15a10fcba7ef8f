// What the HTTP routes read of the shared server state: the fixed facts of the served model, the
// optional API key and one read of the engine's phase.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/model_family.h"
#include "serve/worker/server_state.h"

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

struct RouteState {
  std::string model_id;
  const model::ModelFamily* family = nullptr;
  ModelFacts facts;
  std::optional<std::string> api_key;
  std::function<PhaseReport()> read_phase;
};

// The routes' view of the shared server state; every read_phase reads the phase lock once.
RouteState route_state_of(std::shared_ptr<const ServerState> state);

// What the routes need of one phase value.
PhaseReport phase_report(const ServerPhase& phase);

}  // namespace parvelin::serve
