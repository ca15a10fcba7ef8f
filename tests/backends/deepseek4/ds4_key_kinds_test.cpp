// Hyper-parameter keys of the tiny "deepseek4" image written in another kind GGUF allows, through
// the real load: an integer in any integer kind whose value fits and a float as f64 decode to the
// unchanged image's logits, to the bit; any other kind (text, an array, a negative number for an
// unsigned field, a fraction for a count, an f64 beyond the f32 range) is refused at load with one
// line naming the key and what it holds, never read as a default that runs another model.
#include <gtest/gtest.h>

#include <functional>

#include "backends/deepseek4/decode_step.h"
#include "backends/deepseek4/ds4_fixture.h"

namespace parvelin::deepseek4::testing {
namespace {

using parvelin::testing::ds4_image_plan;
using parvelin::testing::Ds4ImagePlan;
using parvelin::testing::SyntheticImage;
using parvelin::testing::TempDir;
using Logits = std::vector<std::vector<float>>;

// A window of two positions, so that the four steps decoded attend past it: a window read as the
// default (128) changes the last two.
constexpr uint32_t kWindow = 2;
constexpr int32_t kSteps = 4;

Ds4ImagePlan plan_with_window() {
  Ds4ImagePlan plan = ds4_image_plan();
  plan.shape.window = kWindow;
  return plan;
}

Logits decode(const Loaded& l) { return decode_logits(l, kSteps); }

struct KeyKind {
  const char* what;
  const char* suffix;                                                  // of "deepseek4.{suffix}"
  std::function<void(SyntheticImage&, const std::string& key)> store;  // in place of the plan's
  std::string refusal;  // empty: the unchanged image's logits
};

TEST(Ds4KeyKinds, KeysOfAnyKindHoldingTheValueDecodeAsTheImageAndOthersAreRefusedNamingThem) {
  const KeyKind cases[] = {
      {"attention window as i32", "attention.sliding_window",
       [](auto& i, auto& k) { i.add_i32(k, kWindow); }, ""},
      {"block count as u64", "block_count", [](auto& i, auto& k) { i.add_u64(k, 4); }, ""},
      {"used experts as i64", "expert_used_count", [](auto& i, auto& k) { i.add_i64(k, 4); }, ""},
      {"context length as i64", "context_length", [](auto& i, auto& k) { i.add_i64(k, 4096); }, ""},
      {"norm epsilon as f64", "attention.layer_norm_rms_epsilon",
       [](auto& i, auto& k) { i.add_f64(k, 1e-6); }, ""},
      {"rope base as f64", "rope.freq_base", [](auto& i, auto& k) { i.add_f64(k, 10000.0); }, ""},
      {"expert count as text", "expert_count", [](auto& i, auto& k) { i.add_string(k, "16"); },
       "deepseek4.expert_count is stored as a string; expected an integer"},
      {"output groups as an array", "attention.output_group_count",
       [](auto& i, auto& k) { i.add_i32_array(k, {4}); },
       "deepseek4.attention.output_group_count is stored as an array; expected an integer"},
      {"hash layers -1", "hash_layer_count", [](auto& i, auto& k) { i.add_i32(k, -1); },
       "deepseek4.hash_layer_count is stored as i32 -1; expected an integer from 0 to "
       "4294967295"},
      {"attention window as f32", "attention.sliding_window",
       [](auto& i, auto& k) { i.add_f32(k, 2.5f); },
       "deepseek4.attention.sliding_window is stored as f32 2.5; expected an integer"},
      {"compressed rope base as u32", "attention.compress_rope_freq_base",
       [](auto& i, auto& k) { i.add_u32(k, 160000); },
       "deepseek4.attention.compress_rope_freq_base is stored as u32 160000; expected an f32"},
      {"norm epsilon beyond f32", "attention.layer_norm_rms_epsilon",
       [](auto& i, auto& k) { i.add_f64(k, -1e300); },
       "deepseek4.attention.layer_norm_rms_epsilon is stored as f64 -1e+300; expected a value "
       "within the f32 range"},
  };
  TempDir dir;
  InstalledSettings settings(default_settings());
  const Logits expected = [&] {
    const Loaded l = load_image(write_plan(dir, plan_with_window(), "tiny.gguf"));
    EXPECT_TRUE(l.model) << l.log;
    return l.model ? decode(l) : Logits();
  }();
  ASSERT_EQ(expected.size(), size_t{kSteps});
  for (const KeyKind& c : cases) {
    SCOPED_TRACE(c.what);
    Ds4ImagePlan plan = plan_with_window();
    const std::string key = std::string("deepseek4.") + c.suffix;
    plan.omitted_keys.push_back(key);
    plan.extra = [&](SyntheticImage& image) { c.store(image, key); };
    const Loaded l = load_image(write_plan(dir, plan, "kind.gguf"));
    if (!c.refusal.empty()) {
      EXPECT_FALSE(l.model);
      EXPECT_TRUE(has_line(l.log, "model: " + c.refusal)) << l.log;
      continue;
    }
    EXPECT_TRUE(l.model) << l.log;
    if (l.model) {
      EXPECT_EQ(decode(l), expected);
    }
  }
}

}  // namespace
}  // namespace parvelin::deepseek4::testing
