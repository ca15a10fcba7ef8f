// What the programs write for others to read, on the shipping tiny images: the benchmark's
// default run (coherence checks on; random weights write whatever bytes they like, characters cut
// included) leaves a report that a strict UTF-8 JSON reader takes; and the demo image writer
// answers --help instead of taking it for a directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/text.h"
#include "e2e/tiny_models.h"

namespace parvelin::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kRunLimit = 180s;

class TinyModelReports : public ::testing::TestWithParam<std::string> {
 protected:
  const TinyModel& model() const { return tiny_model(GetParam()); }
};

TEST_P(TinyModelReports, DefaultBenchRunLeavesAStrictUtf8JsonReport) {
  const std::filesystem::path report = scratch_dir() / (GetParam() + "-coherence.json");
  const ProgramRun run = run_to_end(
      start_program(Program::Bench, model(),
                    {"--smoke-prompt", "What is 17 * 22?", "--haiku-smoke-prompt", "A sea haiku.",
                     "--smoke-max-tokens", "6", "--haiku-smoke-max-tokens", "6", "--prompt-tokens",
                     "16", "--generation-tokens", "3", "--warmup-iterations", "0", "--iterations",
                     "1", "--show-output", "--json", report.string()}),
      kRunLimit);
  ASSERT_TRUE(run.status) << run.err;
  std::stringstream text;
  text << std::ifstream(report).rdbuf();
  ASSERT_TRUE(is_valid_utf8(text.str())) << text.str();
  const json r = json::parse(text.str());
  ASSERT_FALSE(r["smoke_tests"].empty()) << text.str();
  // Random weights almost surely fail a check; either way the report says how the run ended.
  if (*run.status == 0) {
    EXPECT_EQ(r["status"], "completed");
    ASSERT_EQ(r["cases"].size(), 1u);
    EXPECT_TRUE(r["cases"][0]["samples"][0]["output"].is_string());
  } else {
    EXPECT_EQ(*run.status, 1) << run.err;
    EXPECT_EQ(r["status"], "failed");
    EXPECT_EQ(r["failure"]["stage"], "smoke_predicate") << run.err;
    EXPECT_NE(run.err.find("Error: coherence check "), std::string::npos) << run.err;
  }
  // The text shown on standard output is the text the report holds.
  for (const json& check : r["smoke_tests"]) {
    const std::string output = check["output"].get<std::string>();
    EXPECT_NE(run.out.find(std::string(trim_end(output))), std::string::npos) << run.out;
  }
  EXPECT_TRUE(is_valid_utf8(run.out)) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Families, TinyModelReports, ::testing::ValuesIn(tiny_model_names()),
                         [](const auto& info) {
                           // Test names allow letters, digits and '_' only.
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(DemoImageWriter, HelpPrintsTheUsageAndWritesNothing) {
  const std::string program =
      (std::filesystem::path(PARVELIN_BINARY_DIR) / "tools/demo/parvelin-demo-image").string();
  for (const std::string option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    ServerProcess run(program, {option});
    EXPECT_EQ(run.wait_exit(30s), 0) << run.err();
    EXPECT_TRUE(run.out().starts_with("usage: parvelin-demo-image <directory>\n")) << run.out();
    EXPECT_FALSE(std::filesystem::exists(option));
  }
  ServerProcess unknown(program, {"--force"});
  EXPECT_EQ(unknown.wait_exit(30s), 2);
  EXPECT_EQ(unknown.err(), "usage: parvelin-demo-image <directory>\n");
  EXPECT_FALSE(std::filesystem::exists("--force"));
}

}  // namespace
}  // namespace parvelin::testing
