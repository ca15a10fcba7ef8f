#include "e2e/tiny_models.h"

#include <map>
#include <stdexcept>

#include "backends/registry.h"
#include "common/error_report.h"
#include "demo/model_assets.h"
#include "support/ds4_image.h"
#include "support/glm_image.h"
#include "support/qwen_test_image.h"
#include "support/temp_dir.h"

namespace parvelin::testing {
namespace fs = std::filesystem;

namespace {

fs::path tools_dir() { return fs::path(PARVELIN_BINARY_DIR) / "tools"; }

fs::path shipping_program(Program program) {
  switch (program) {
    case Program::Server: return tools_dir() / "server/parvelin-server";
    case Program::Bench: return tools_dir() / "bench/parvelin-bench";
    case Program::Ppl: return tools_dir() / "ppl/parvelin-ppl";
  }
  return {};
}

fs::path qwen_programs() { return fs::path(PARVELIN_BINARY_DIR) / "tests/e2e/e2e-qwen-programs"; }

TinyModel write_glm(const fs::path& dir) {
  const fs::path image = dir / "glm52-tiny.gguf";
  glm_image_plan().write(image.string());
  return {"glm52", "glm52", image, write_model_assets_for(image, dir / "assets"), false};
}

TinyModel write_qwen(const fs::path& dir) {
  const fs::path image = write_qwen_test_image(dir.string(), kQwenDecodeTestShape, 11);
  return {"qwen35moe", "qwen35moe", image, write_model_assets_for(image, dir / "assets"), true};
}

TinyModel write_ds4(const std::string& name, Ds4Experts experts, const fs::path& dir) {
  const fs::path image = dir / (name + ".gguf");
  Ds4TinyShape shape;
  shape.expert_format = experts;
  ds4_image_plan(shape).write(image.string());
  return {name, "deepseek4", image, write_model_assets_for(image, dir / "assets"), false};
}

}  // namespace

// The test program's registry differs from the compiled one only in the Qwen entry, and both
// describe the same assets.
fs::path write_model_assets_for(const fs::path& image, const fs::path& root) {
  auto written = demo::write_model_assets(image, backend_registry(), root);
  if (!written) throw std::runtime_error(error_report_text(written.error()));
  return root;
}

const fs::path& scratch_dir() {
  static const TempDir dir;
  return dir.path();
}

std::vector<std::string> tiny_model_names() { return {"glm52", "qwen35moe", "ds4-q4k", "ds4-mxfp4"}; }

TinyModel write_tiny_model(const std::string& name, const fs::path& dir) {
  fs::create_directories(dir);
  if (name == "glm52") return write_glm(dir);
  if (name == "qwen35moe") return write_qwen(dir);
  if (name == "ds4-q4k") return write_ds4(name, Ds4Experts::Q4K, dir);
  if (name == "ds4-mxfp4") return write_ds4(name, Ds4Experts::Mxfp4, dir);
  throw std::invalid_argument("no tiny model " + name);
}

const TinyModel& tiny_model(const std::string& name) {
  static std::map<std::string, TinyModel> written;
  if (auto it = written.find(name); it == written.end()) {
    written.emplace(name, write_tiny_model(name, scratch_dir() / name));
  }
  return written.at(name);
}

const char* program_name(Program program) {
  switch (program) {
    case Program::Server: return "server";
    case Program::Bench: return "bench";
    case Program::Ppl: return "ppl";
  }
  return "";
}

std::vector<std::string> shortest_run(Program program) {
  if (program == Program::Bench) return {"--skip-smoke-test", "--prompt-tokens", "8"};
  if (program == Program::Ppl) return {"--ppl-ctx", "64", "--ppl-chunks", "1"};
  return {};
}

std::unique_ptr<ServerProcess> start_program(Program program, const TinyModel& model,
                                             const std::vector<std::string>& args) {
  if (!model.test_programs) return start_shipping_program(program, model.image, model.data_dir, args);
  std::vector<std::string> all = {program_name(program), "--model", model.image.string()};
  all.insert(all.end(), args.begin(), args.end());
  return std::make_unique<ServerProcess>(qwen_programs().string(), all,
                                         Environment{{"PARVELIN_DATA_DIR", model.data_dir.string()}});
}

std::unique_ptr<ServerProcess> start_shipping_program(Program program, const fs::path& image,
                                                      const fs::path& data_dir,
                                                      const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--model", image.string()};
  all.insert(all.end(), args.begin(), args.end());
  return std::make_unique<ServerProcess>(shipping_program(program).string(), all,
                                         Environment{{"PARVELIN_DATA_DIR", data_dir.string()}});
}

ProgramRun run_to_end(std::unique_ptr<ServerProcess> process, std::chrono::seconds limit) {
  ProgramRun run;
  run.status = process->wait_exit(limit);
  run.out = process->out();
  run.err = process->err();
  return run;
}

ProgramRun bench_briefly(const fs::path& image, const fs::path& dir) {
  // The runtime assets name the image they belong to.
  const fs::path data_dir = write_model_assets_for(image, dir / "assets");
  std::vector<std::string> args = shortest_run(Program::Bench);
  args.insert(args.end(),
              {"--generation-tokens", "2", "--warmup-iterations", "0", "--iterations", "1"});
  return run_to_end(start_shipping_program(Program::Bench, image, data_dir, args),
                    std::chrono::seconds(60));
}

}  // namespace parvelin::testing
