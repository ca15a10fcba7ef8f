// The test-only way into the Qwen backend: a factory that loads images of another shape (the
// narrow test images) or drives another GPU table (a recording stand-in). Tests and the
// project's own test tools build one and select it themselves; the compiled registry only ever
// holds the production factory.
#pragma once

#include <memory>
#include <string>

#include "backends/common/unavailable_factory.h"
#include "backends/qwen35moe/qwen_backend.h"

namespace parvelin::qwen35moe {

class QwenConfiguredFactory : public UnavailableFactory {
 public:
  explicit QwenConfiguredFactory(QwenBackendConfig config);

  EngineResult<RuntimeProbe> probe(int32_t device_index) const override;
  EngineResult<std::unique_ptr<Backend>> load(const std::string& model_path,
                                              const LoadSettings& settings) const override;
  const QwenBackendConfig& config() const { return config_; }

 private:
  QwenBackendConfig config_;
};

}  // namespace parvelin::qwen35moe
