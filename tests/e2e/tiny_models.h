// The tiny image of each family, written once per test process with the runtime assets the
// programs look for, and how to start each program on it. GLM-5.2 runs through the shipping
// programs; Qwen3.5-MoE through e2e-qwen-programs (the compiled registry loads its production
// shape only).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/server_process.h"

namespace parvelin::testing {

enum class Program { Server, Bench, Ppl };

struct TinyModel {
  std::string name;       // the test's label
  std::string family;     // the family name the reports carry
  std::filesystem::path image;
  std::filesystem::path data_dir;  // PARVELIN_DATA_DIR for the programs
  bool test_programs = false;      // runs through e2e-qwen-programs
};

// The families' tiny models by label: "glm52", "qwen35moe", "ds4-q4k", "ds4-mxfp4". tiny_model writes each once per
// process under scratch_dir(); write_tiny_model writes one into `dir`.
const TinyModel& tiny_model(const std::string& name);
TinyModel write_tiny_model(const std::string& name, const std::filesystem::path& dir);
std::vector<std::string> tiny_model_names();

// Writes the runtime assets of any image under `root` (as the compiled registry resolves it)
// and returns `root`, the PARVELIN_DATA_DIR for the image.
std::filesystem::path write_model_assets_for(const std::filesystem::path& image,
                                             const std::filesystem::path& root);

const char* program_name(Program program);

// The smallest run of a measuring program (none for the server): a model that loads at all gets
// through it quickly.
std::vector<std::string> shortest_run(Program program);

// Starts `program` on `model` with the arguments after the model option.
std::unique_ptr<ServerProcess> start_program(Program program, const TinyModel& model,
                                             const std::vector<std::string>& args);

// The same with any image (possibly broken) and the shipping program.
std::unique_ptr<ServerProcess> start_shipping_program(Program program,
                                                      const std::filesystem::path& image,
                                                      const std::filesystem::path& data_dir,
                                                      const std::vector<std::string>& args);

// The whole run of a program that is expected to end by itself.
struct ProgramRun {
  std::optional<int> status;  // none: it did not end within the limit, or died of a signal
  std::string out;
  std::string err;
};
ProgramRun run_to_end(std::unique_ptr<ServerProcess> process, std::chrono::seconds limit);

// The briefest measured run of parvelin-bench on an image (a short prompt, two generated tokens,
// one iteration), with runtime assets written for the image under `dir`.
ProgramRun bench_briefly(const std::filesystem::path& image, const std::filesystem::path& dir);

// A directory for this test process's files, removed when the process ends.
const std::filesystem::path& scratch_dir();

}  // namespace parvelin::testing
