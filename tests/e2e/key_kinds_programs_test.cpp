// The GLM-5.2 image with a key written in another kind, through parvelin-bench from start-up to
// the end: a block count stored as i32 is read as the number it holds by start-up's check and by
// the load, and the benchmark completes; a count stored as text ends the program by itself with
// one line naming the key and what it holds.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "e2e/tiny_models.h"
#include "support/glm_image.h"

namespace parvelin::testing {
namespace {

namespace fs = std::filesystem;

struct KeyKind {
  const char* name;
  const char* key;
  std::function<void(SyntheticImage&, const std::string& key)> store;
  const char* says;  // null: the run completes
};

const KeyKind kKinds[] = {
    {"block_count_as_i32", "glm-dsa.block_count", [](auto& i, auto& k) { i.add_i32(k, 6); },
     nullptr},
    {"head_count_as_text", "glm-dsa.attention.head_count",
     [](auto& i, auto& k) { i.add_string(k, "2"); },
     "model: glm-dsa.attention.head_count is stored as a string; expected an integer"},
};

class KeyOfAnotherKind : public ::testing::TestWithParam<size_t> {};

TEST_P(KeyOfAnotherKind, BenchCompletesOrEndsWithTheLineNamingTheKey) {
  const KeyKind& kind = kKinds[GetParam()];
  const fs::path dir = scratch_dir() / "key-kinds" / kind.name;
  fs::create_directories(dir);
  GlmImagePlan plan = glm_image_plan();
  plan.omitted_keys.push_back(kind.key);
  plan.extra = [&](SyntheticImage& image) { kind.store(image, kind.key); };
  // Assets written for this image: start-up's own checks of the image then see what it holds.
  const ProgramRun run = bench_briefly(plan.write((dir / "kind.gguf").string()), dir);
  ASSERT_TRUE(run.status.has_value()) << "no exit within the limit, or a crash\n" << run.err;
  if (kind.says == nullptr) {
    EXPECT_EQ(*run.status, 0) << run.err;
    return;
  }
  EXPECT_NE(*run.status, 0) << run.err;
  std::istringstream lines(run.err);
  int naming = 0;
  for (std::string line; std::getline(lines, line);)
    naming += line.find(kind.says) != std::string::npos;
  EXPECT_EQ(naming, 1) << "standard error:\n" << run.err;
}

INSTANTIATE_TEST_SUITE_P(GlmImages, KeyOfAnotherKind,
                         ::testing::Range<size_t>(0, std::size(kKinds)),
                         [](const auto& info) { return std::string(kKinds[info.param].name); });

}  // namespace
}  // namespace parvelin::testing
