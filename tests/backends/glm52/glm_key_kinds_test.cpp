// Hyper-parameter keys of the tiny "glm-dsa" image written in another kind GGUF allows, through
// the real load: an integer in any integer kind whose value fits and a float as f64 decode to the
// unchanged image's logits, to the bit; any other kind (text, an array, a negative or too large
// number for an unsigned field, an f64 beyond the f32 range) is refused at load with one line
// naming the key and what it holds, never read as a default that runs another model.
#include <gtest/gtest.h>

#include <functional>

#include "backends/glm52/glm_fixture.h"

namespace parvelin::glm52::testing {
namespace {

using parvelin::testing::glm_image_plan;
using parvelin::testing::GlmImagePlan;
using parvelin::testing::SyntheticImage;
using parvelin::testing::TempDir;
using Logits = std::vector<std::vector<float>>;

// Enough steps for every key below to reach the logits.
constexpr size_t kSteps = 3;

Logits decode(const Loaded& l) { return decode_logits(l, kSteps); }

struct KeyKind {
  const char* what;
  const char* suffix;                                                  // of "glm-dsa.{suffix}"
  std::function<void(SyntheticImage&, const std::string& key)> store;  // in place of the plan's
  std::string refusal;  // empty: the unchanged image's logits
};

const std::string kU32Range = "; expected an integer from 0 to 4294967295";

TEST(GlmKeyKinds, KeysOfAnyKindHoldingTheValueDecodeAsTheImageAndOthersAreRefusedNamingThem) {
  const KeyKind cases[] = {
      {"block count as i32", "block_count", [](auto& i, auto& k) { i.add_i32(k, 6); }, ""},
      {"block count as u64", "block_count", [](auto& i, auto& k) { i.add_u64(k, 6); }, ""},
      {"embedding length as i64", "embedding_length", [](auto& i, auto& k) { i.add_i64(k, 256); },
       ""},
      {"context length as i32", "context_length", [](auto& i, auto& k) { i.add_i32(k, 512); }, ""},
      {"norm epsilon as f64", "attention.layer_norm_rms_epsilon",
       [](auto& i, auto& k) { i.add_f64(k, 1e-5); }, ""},
      {"router scale as f64", "expert_weights_scale", [](auto& i, auto& k) { i.add_f64(k, 1.5); },
       ""},
      {"rope base as f64", "rope.freq_base", [](auto& i, auto& k) { i.add_f64(k, 10000.0); }, ""},
      {"expert count as text", "expert_count", [](auto& i, auto& k) { i.add_string(k, "16"); },
       "glm-dsa.expert_count is stored as a string; expected an integer"},
      {"head count as an array", "attention.head_count",
       [](auto& i, auto& k) { i.add_i32_array(k, {2}); },
       "glm-dsa.attention.head_count is stored as an array; expected an integer"},
      {"dense block count -1", "leading_dense_block_count",
       [](auto& i, auto& k) { i.add_i32(k, -1); },
       "glm-dsa.leading_dense_block_count is stored as i32 -1" + kU32Range},
      {"used experts past 32 bits", "expert_used_count",
       [](auto& i, auto& k) { i.add_u64(k, (1ull << 32) + 4); },
       "glm-dsa.expert_used_count is stored as u64 4294967300" + kU32Range},
      {"block count as f32", "block_count", [](auto& i, auto& k) { i.add_f32(k, 6.0f); },
       "glm-dsa.block_count is stored as f32 6; expected an integer"},
      {"norm epsilon as u32", "attention.layer_norm_rms_epsilon",
       [](auto& i, auto& k) { i.add_u32(k, 0); },
       "glm-dsa.attention.layer_norm_rms_epsilon is stored as u32 0; expected an f32"},
      {"router scale beyond f32", "expert_weights_scale",
       [](auto& i, auto& k) { i.add_f64(k, 1e300); },
       "glm-dsa.expert_weights_scale is stored as f64 1e+300; expected a value within the f32 "
       "range"},
      // These keys keep the refusals their own checks give.
      {"context length -1", "context_length", [](auto& i, auto& k) { i.add_i32(k, -1); },
       "glm-dsa.context_length must be one u32 or u64 value of at most 4294967295"},
      {"rope base as u32", "rope.freq_base", [](auto& i, auto& k) { i.add_u32(k, 10000); },
       "glm-dsa.rope.freq_base is not one f32 value; expected an f32 above 0"},
  };
  TempDir dir;
  const Logits expected = [&] {
    const Loaded l =
        load_image(glm_image_plan().write((dir.path() / "tiny.gguf").string()), default_settings());
    EXPECT_TRUE(l.backend) << l.log;
    return l.backend ? decode(l) : Logits();
  }();
  ASSERT_EQ(expected.size(), kSteps);
  for (const KeyKind& c : cases) {
    SCOPED_TRACE(c.what);
    GlmImagePlan plan = glm_image_plan();
    const std::string key = std::string("glm-dsa.") + c.suffix;
    plan.omitted_keys.push_back(key);
    plan.extra = [&](SyntheticImage& image) { c.store(image, key); };
    const Loaded l =
        load_image(plan.write((dir.path() / "kind.gguf").string()), default_settings());
    if (!c.refusal.empty()) {
      EXPECT_FALSE(l.backend);
      EXPECT_TRUE(has_line(l.log, "model: " + c.refusal)) << l.log;
      continue;
    }
    EXPECT_TRUE(l.backend) << l.log;
    if (l.backend) {
      EXPECT_EQ(decode(l), expected);
    }
  }
}

}  // namespace
}  // namespace parvelin::glm52::testing
