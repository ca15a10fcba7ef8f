// parvelin-server with the scripted backend in place of the compiled registry: the whole start-up,
// preflight, loading, serving and shutdown run unchanged on the CPU. Only the scripted model's
// behaviour is set from the environment of the test that starts it:
//   PARVELIN_SCRIPTED_LOAD_DELAY_MS   the load takes this long
//   PARVELIN_SCRIPTED_LOAD_ERROR      the load fails with this text
//   PARVELIN_SCRIPTED_TOKEN_DELAY_MS  every decode step takes this long
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "backends/common/unavailable_factory.h"
#include "backends/registry.h"
#include "server/scripted_model.h"
#include "server/server_main.h"
#include "support/fake_backend.h"

namespace {

using namespace parvelin;

std::chrono::milliseconds delay_from(const char* name) {
  const char* text = std::getenv(name);
  return std::chrono::milliseconds(text ? std::strtoll(text, nullptr, 10) : 0);
}

class ScriptedServerFactory : public testing::ScriptedFactory {
 public:
  ScriptedServerFactory()
      : ScriptedFactory(testing::scripted_descriptor(), testing::scripted_vocabulary_size()) {
    script->next = testing::scripted_next_token;
    script->record_calls = false;  // no test reads it, and a soak would see it grow
    if (const auto delay = delay_from("PARVELIN_SCRIPTED_TOKEN_DELAY_MS"); delay.count() > 0) {
      script->on_forward = [delay](int32_t) { std::this_thread::sleep_for(delay); };
    }
    if (const char* error = std::getenv("PARVELIN_SCRIPTED_LOAD_ERROR")) {
      load_error = NativeEngineError::of(NativeErrorKind::ExecutionFailed, error);
    }
  }

  // The emulated device answers the probe as a real one would.
  EngineResult<RuntimeProbe> probe(int32_t device) const override {
    return probe_device(device, "scripted runtime probe failed: ");
  }
  EngineResult<BackendBuildInfo> build_info() const override {
    return BackendBuildInfo{descriptor().backend_id, descriptor().model_family, "gfx1152",
                            hip_build_text(), 4};
  }
  EngineResult<std::unique_ptr<Backend>> load(const std::string& path,
                                              const LoadSettings& settings) const override {
    std::this_thread::sleep_for(delay_from("PARVELIN_SCRIPTED_LOAD_DELAY_MS"));
    return ScriptedFactory::load(path, settings);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The compiled entries of the other families stay, so that the registry is checked as always;
  // the scripted one takes the Qwen3.5-MoE entry's place.
  static const ScriptedServerFactory scripted;
  std::vector<const BackendFactory*> registry;
  for (const BackendFactory* entry : backend_registry()) {
    if (entry->descriptor().model_family != scripted.descriptor().model_family) {
      registry.push_back(entry);
    }
  }
  registry.push_back(&scripted);
  return server::program_main(argc, argv, BackendRegistry(registry));
}
