/*
 * Holds what all server threads share: model facts fixed at construction, and a phase variant
 * guarded by a shared mutex. Readers take a shared lock and copy out what they need. The loader
 * swaps in a new phase under an exclusive lock.
 */
#include "serve/worker/server_state.h"

#include <mutex>
#include <utility>

namespace parvelin::serve {

std::string_view phase_name(const ServerPhase& phase) {
  if (std::holds_alternative<phase::Ready>(phase)) return "ready";
  if (std::holds_alternative<phase::Failed>(phase)) return "failed";
  // Anything other than Ready or Failed is Loading.
  return "loading";
}

std::shared_ptr<ServerState> ServerState::create(std::string model_id,
                                                 const model::ModelFamily& family, ModelFacts facts,
                                                 std::optional<std::string> api_key) {
  return std::make_shared<ServerState>(std::move(model_id), family, std::move(facts),
                                       std::move(api_key));
}

ServerState::ServerState(std::string model_id, const model::ModelFamily& family, ModelFacts facts,
                         std::optional<std::string> api_key)
    : phase_(phase::Loading{}),
      model_id_(std::move(model_id)),
      family_(&family),
      facts_(std::move(facts)),
      api_key_(std::move(api_key)) {}

ServerPhase ServerState::phase() const {
  std::shared_lock lock(phase_mutex_);
  return phase_;
}

void ServerState::set_ready(EngineHandle engine) {
  // The new phase is built outside the lock; after the swap the old phase sits in `previous` and
  // is destroyed only once the lock is released.
  ServerPhase previous = phase::Ready{std::move(engine)};
  {
    std::unique_lock lock(phase_mutex_);
    std::swap(phase_, previous);
  }
}

void ServerState::set_failed(std::string error) {
  ServerPhase previous = phase::Failed{std::move(error)};
  {
    std::unique_lock lock(phase_mutex_);
    std::swap(phase_, previous);
  }
}

std::optional<EngineHandle> ServerState::ready_engine() const {
  std::shared_lock lock(phase_mutex_);
  const auto* ready = std::get_if<phase::Ready>(&phase_);
  // The shutdown flag and the closed queue are both checked under the same shared lock that reads
  // the phase.
  if (!ready || ready->engine.shutting_down->load() || ready->engine.queue.is_closed()) {
    return std::nullopt;
  }
  return ready->engine;
}

void ServerState::begin_shutdown() const {
  // Once the flag is set, ready_engine returns nothing, so later calls do nothing.
  std::optional<EngineHandle> engine = ready_engine();
  if (engine) engine->shutdown();
}

}  // namespace parvelin::serve
