// The compiled registry, in its fixed order.
#include "backends/deepseek4/factory.h"
#include "backends/glm52/factory.h"
#include "backends/qwen35moe/factory.h"
#include "backends/registry.h"

namespace parvelin {

BackendRegistry backend_registry() {
  static const BackendFactory* const entries[] = {
      &deepseek4_mxfp4_tile16_factory(),
      &deepseek4_q4k_factory(),
      &glm52_factory(),
      &qwen35moe_factory(),
  };
  return entries;
}

}  // namespace parvelin
