// What every HTTP handler, the engine loader and the shutdown path share: fixed facts about the
// served model and the engine's phase (loading, ready with its handle, or failed to load).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include "model/model_family.h"
#include "serve/worker/engine_worker.h"

namespace parvelin::serve {

struct ModelFacts {
  std::string backend_id;
  std::string architecture;
  std::string quantization_profile;
  std::string model_fingerprint;
  std::optional<uint32_t> pack_version;
  uint32_t gguf_version = 0;
};

namespace phase {
struct Loading {};
struct Ready {
  EngineHandle engine;
};
struct Failed {
  std::string error;
};
}  // namespace phase

using ServerPhase = std::variant<phase::Loading, phase::Ready, phase::Failed>;

// "loading", "ready" or "failed".
std::string_view phase_name(const ServerPhase& phase);

class ServerState {
 public:
  static std::shared_ptr<ServerState> create(std::string model_id, const model::ModelFamily& family,
                                             ModelFacts facts, std::optional<std::string> api_key);

  ServerState(std::string model_id, const model::ModelFamily& family, ModelFacts facts,
              std::optional<std::string> api_key);

  const std::string& model_id() const { return model_id_; }
  const model::ModelFamily& model_family() const { return *family_; }
  const ModelFacts& model_facts() const { return facts_; }
  const std::optional<std::string>& api_key() const { return api_key_; }

  // A copy of the current phase.
  ServerPhase phase() const;

  // Each called at most once, by the engine loader.
  void set_ready(EngineHandle engine);
  void set_failed(std::string error);

  // A handle while the engine is ready, not shutting down and its worker still takes requests.
  std::optional<EngineHandle> ready_engine() const;

  // Asks a ready engine to stop; does nothing while loading, after a failure or once shutting down.
  void begin_shutdown() const;

 private:
  mutable std::shared_mutex phase_mutex_;
  ServerPhase phase_;
  const std::string model_id_;
  const model::ModelFamily* family_;
  const ModelFacts facts_;
  const std::optional<std::string> api_key_;
};

}  // namespace parvelin::serve
