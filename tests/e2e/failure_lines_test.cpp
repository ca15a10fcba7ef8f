// Every program on a broken model: it ends by itself with a non-zero status and says what is
// wrong in one line, whatever the fault. One table over programs and faults, on the GLM-5.2 image.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "e2e/tiny_models.h"
#include "support/glm_image.h"

namespace parvelin::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<char> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::vector<char>& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Fault {
  const char* name;
  // Writes the broken image from the good one; returns its path.
  fs::path (*make)(const fs::path& good, const fs::path& dir);
  const char* says;  // what the line names
};

const Fault kFaults[] = {
    {"missing_model", [](const fs::path&, const fs::path& dir) { return dir / "absent.gguf"; },
     "absent.gguf"},
    {"truncated_image",
     [](const fs::path& good, const fs::path& dir) {
       std::vector<char> bytes = read_bytes(good);
       bytes.resize(bytes.size() / 2);  // ends inside the dense tensors
       write_bytes(dir / "truncated.gguf", bytes);
       return dir / "truncated.gguf";
     },
     "exceeds file size"},
    {"damaged_expert_store",
     [](const fs::path& good, const fs::path& dir) {
       std::vector<char> bytes = read_bytes(good);
       const std::string magic = "DORV";
       auto at = std::search(bytes.begin(), bytes.end(), magic.begin(), magic.end());
       std::memset(&*at + 4, 0xff, 60);  // the store header after its magic
       write_bytes(dir / "damaged-store.gguf", bytes);
       return dir / "damaged-store.gguf";
     },
     "unsupported dorv format version 4294967295"},
    {"unknown_architecture",
     [](const fs::path&, const fs::path& dir) {
       GlmImagePlan plan = glm_image_plan();
       plan.architecture = "mystery-moe";
       return fs::path(plan.write((dir / "mystery.gguf").string()));
     },
     R"(supports architecture "mystery-moe")"},
};

using Case = std::tuple<Program, size_t>;

class BrokenModel : public ::testing::TestWithParam<Case> {};

TEST_P(BrokenModel, ProgramEndsNonZeroWithOneLineNamingTheFault) {
  const auto [program, fault_index] = GetParam();
  const Fault& fault = kFaults[fault_index];
  const TinyModel& good = tiny_model("glm52");
  const fs::path dir = scratch_dir() / fault.name;
  fs::create_directories(dir);
  const fs::path image = fault.make(good.image, dir);

  std::vector<std::string> args;
  if (program == Program::Server) args = {"--port", std::to_string(free_port())};
  if (program == Program::Bench) args = {"--skip-smoke-test", "--prompt-tokens", "8"};
  if (program == Program::Ppl) args = {"--ppl-ctx", "64", "--ppl-chunks", "1"};
  const ProgramRun run =
      run_to_end(start_shipping_program(program, image, good.data_dir, args), 60s);

  ASSERT_TRUE(run.status.has_value()) << "no exit within the limit, or a crash\n" << run.err;
  EXPECT_NE(*run.status, 0) << run.err;
  std::istringstream lines(run.err);
  int naming = 0;
  for (std::string line; std::getline(lines, line);) naming += line.find(fault.says) != std::string::npos;
  EXPECT_EQ(naming, 1) << "standard error:\n" << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    ProgramsAndFaults, BrokenModel,
    ::testing::Combine(::testing::Values(Program::Server, Program::Bench, Program::Ppl),
                       ::testing::Range<size_t>(0, std::size(kFaults))),
    [](const auto& info) {
      return std::string(program_name(std::get<0>(info.param))) + "_" +
             kFaults[std::get<1>(info.param)].name;
    });

}  // namespace
}  // namespace parvelin::testing
