// parvelin-server, parvelin-bench and parvelin-ppl with the Qwen3.5-MoE entry loading the narrow
// test shape: the compiled registry loads the production shape only, so a tiny Qwen image reaches
// the programs through this test program. Everything else of each program runs unchanged.
//   e2e-qwen-programs server|bench|ppl [program arguments...]
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "backends/qwen35moe/test_entry.h"
#include "backends/registry.h"
#include "bench/driver.h"
#include "ppl/driver.h"
#include "server/server_main.h"
#include "support/qwen_test_image.h"

using namespace parvelin;

int main(int argc, char** argv) {
  static const qwen35moe::QwenConfiguredFactory qwen(
      qwen35moe::QwenBackendConfig{testing::kQwenDecodeTestShape});
  std::vector<const BackendFactory*> entries;
  for (const BackendFactory* entry : backend_registry()) {
    const bool production_qwen = entry->descriptor().model_family == qwen.descriptor().model_family;
    entries.push_back(production_qwen ? &qwen : entry);
  }
  const BackendRegistry registry(entries);

  const std::string_view program = argc > 1 ? argv[1] : "";
  // The program sees itself as argv[0] followed by its own arguments.
  argv[1] = argv[0];
  if (program == "server") return server::program_main(argc - 1, argv + 1, registry);
  if (program == "bench") return bench::program_main(argc - 1, argv + 1, registry);
  if (program == "ppl") {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const int status = ppl::ppl_main(arguments, ppl::default_ppl_environment(registry));
    std::cout.flush();
    return status;
  }
  std::fprintf(stderr, "usage: e2e-qwen-programs server|bench|ppl [arguments...]\n");
  return 2;
}
