// Images that differ from the tiny image the way other packers write them, or by values the
// backend runs: each loads and decodes. Where the change keeps every value read (rows past the
// vocabulary, the next-token block, an F16 copy of values F16 holds exactly, a top-k that never
// selects) the logits are those of the image it is compared with, to the bit. Where it rounds
// weights (BF16, Q8_0) the model itself changes: its logits follow the float64 reference of the
// changed image (with the engine's expert choices forced, as in the decode tests) within the
// family's decode tolerance, 3e-2 of the logits' scale, with the same greedy choice.
#include <gtest/gtest.h>

#include <functional>

#include "backends/glm52/glm_fixture.h"

namespace parvelin::glm52::testing {
namespace {

using parvelin::testing::decoded_tensors_as;
using parvelin::testing::glm_image_plan;
using parvelin::testing::GlmImagePlan;
using parvelin::testing::TempDir;
using parvelin::testing::TensorPlan;
using Logits = std::vector<std::vector<float>>;

constexpr size_t kSteps = 12;  // the indexer (top-8) selects from position 8 on

struct Decoded {
  Logits logits;
  nlohmann::json routes;  // the engine's expert choices (routes_of)
};

Decoded decode(const std::string& path, const Settings& extra = {}) {
  Settings s = default_settings();
  s["DORV_GLM_ROUTE_TRACE"] = "1";
  for (const auto& [k, v] : extra) s[k] = v;
  Loaded l = load_image(path, s);
  EXPECT_TRUE(l.backend) << l.log;
  Decoded d;
  if (!l.backend) return d;
  EXPECT_EQ((*l.backend)->vocab_size(), 320u);
  const std::vector<uint32_t> tokens = decode_tokens(kSteps, 256);
  ::testing::internal::CaptureStderr();
  for (size_t i = 0; i < kSteps; ++i) {
    auto logits = (*l.backend)->forward(tokens[i], static_cast<int32_t>(i));
    if (!logits) {
      ADD_FAILURE() << "position " << i << ": " << logits.error().message;
      break;
    }
    d.logits.push_back(std::move(*logits));
  }
  d.routes = routes_of(::testing::internal::GetCapturedStderr());
  return d;
}

void no_edit(GlmImagePlan&) {}

// Every matrix the dense kernels take as stored (the absorbed attention matrices stay Q8_0).
void projections_as(GlmImagePlan& p, GgmlType type) {
  for (TensorPlan& t : p.tensors) {
    const bool absorbed =
        t.name.ends_with("attn_k_b.weight") || t.name.ends_with("attn_v_b.weight");
    if (t.dims.size() == 2 && t.name != "token_embd.weight" && !absorbed &&
        !t.name.ends_with("ffn_gate_inp.weight")) {
      t.type = type;
    }
  }
}

// The matrices of one layer's projections that the edit names, by the end of their names.
void tensors_as(GlmImagePlan& p, GgmlType type, std::initializer_list<const char*> suffixes) {
  for (TensorPlan& t : p.tensors) {
    for (const char* suffix : suffixes) {
      if (t.name.starts_with("blk.") && t.name.ends_with(suffix)) t.type = type;
    }
  }
}

struct Variant {
  const char* name;
  std::function<void(GlmImagePlan&)> edit;
  // The image whose logits it must give to the bit; none: it rounds weights, and follows the
  // float64 reference of its own image instead.
  std::function<void(GlmImagePlan&)> same_as;
  Settings settings = {};  // for the changed image's run
};

class GlmImageVariant : public ::testing::TestWithParam<Variant> {};

TEST_P(GlmImageVariant, LoadsAndDecodesAsTheImageItVaries) {
  const Variant& c = GetParam();
  TempDir dir;
  GlmImagePlan plan = glm_image_plan();
  c.edit(plan);
  const std::string path = plan.write((dir.path() / "variant.parvelin.gguf").string());
  const Decoded got = decode(path, c.settings);
  ASSERT_EQ(got.logits.size(), kSteps);
  if (c.same_as) {
    GlmImagePlan same = glm_image_plan();
    c.same_as(same);
    const Decoded expected = decode(same.write((dir.path() / "same.parvelin.gguf").string()));
    ASSERT_EQ(expected.logits.size(), kSteps);
    for (size_t p = 0; p < kSteps; ++p) {
      EXPECT_EQ(got.logits[p], expected.logits[p]) << "position " << p;
    }
    return;
  }
  const nlohmann::json ref =
      run_reference(path, decode_tokens(kSteps, 256), got.routes, dir.path().string());
  ASSERT_EQ(ref["steps"].size(), kSteps);
  for (size_t p = 0; p < kSteps; ++p) {
    const std::vector<float> expected = ref["steps"][p]["logits"].get<std::vector<float>>();
    EXPECT_LT(relative_difference(got.logits[p], expected), 3e-2) << "position " << p;
    EXPECT_EQ(argmax(got.logits[p]), argmax(expected)) << "position " << p;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Glm, GlmImageVariant,
    ::testing::Values(
        Variant{"no next-token block tensors", [](GlmImagePlan& p) { p.remove_block(5); }, no_edit},
        Variant{"no next-token block tensors or store row",
                [](GlmImagePlan& p) {
                  p.remove_block(5);
                  p.nextn_store_rows = false;
                },
                no_edit},
        Variant{"token embedding and output head padded past the vocabulary",
                [](GlmImagePlan& p) {
                  p.tensor("token_embd.weight").dims = {256, 384};
                  p.tensor("output.weight").dims = {256, 384};
                },
                no_edit},
        // The values are multiples of 1/1024, which F16 holds exactly.
        Variant{"f32-decoded tensors in F16",
                [](GlmImagePlan& p) { decoded_tensors_as(p, GgmlType::F16); }, no_edit},
        Variant{"f32-decoded tensors in BF16",
                [](GlmImagePlan& p) { decoded_tensors_as(p, GgmlType::BF16); }, nullptr},
        Variant{"f32-decoded tensors in Q8_0",
                [](GlmImagePlan& p) { decoded_tensors_as(p, GgmlType::Q8_0); }, nullptr},
        Variant{"projections in BF16, widened to F32 on the device",
                [](GlmImagePlan& p) { projections_as(p, GgmlType::BF16); },
                nullptr,
                {{"DORV_GLM_F32_WEIGHTS", "1"}}},
        // The decode step's K-quant expert kernels, and its matrix-vector kernels on BF16 and
        // Q4_K weights as stored (rows of whole 256-value blocks for Q4_K).
        Variant{"expert parts Q4_K/Q4_K/Q4_K",
                [](GlmImagePlan& p) {
                  p.expert_parts = {GgmlType::Q4_K, GgmlType::Q4_K, GgmlType::Q4_K};
                },
                nullptr},
        Variant{"expert parts Q6_K/Q6_K/Q6_K",
                [](GlmImagePlan& p) {
                  p.expert_parts = {GgmlType::Q6_K, GgmlType::Q6_K, GgmlType::Q6_K};
                },
                nullptr},
        Variant{"expert parts Q4_K/Q4_K/Q6_K",
                [](GlmImagePlan& p) {
                  p.expert_parts = {GgmlType::Q4_K, GgmlType::Q4_K, GgmlType::Q6_K};
                },
                nullptr},
        Variant{"attention output, shared expert and indexer projections in BF16",
                [](GlmImagePlan& p) {
                  tensors_as(p, GgmlType::BF16,
                             {"attn_output.weight", "shexp.weight", "indexer.proj.weight",
                              "indexer.attn_k.weight", "indexer.attn_q_b.weight"});
                },
                nullptr},
        Variant{"query, latent, dense and shared-expert projections in Q4_K",
                [](GlmImagePlan& p) {
                  tensors_as(p, GgmlType::Q4_K,
                             {"attn_q_a.weight", "attn_kv_a_mqa.weight", "ffn_gate.weight",
                              "ffn_up.weight", "ffn_down.weight", "ffn_gate_shexp.weight",
                              "ffn_up_shexp.weight", "ffn_down_shexp.weight"});
                },
                nullptr},
        // Top-k 0 never selects; neither does a top-k as long as the context.
        Variant{"indexer top-k 0", [](GlmImagePlan& p) { p.shape.indexer_top_k = 0; },
                [](GlmImagePlan& p) { p.shape.indexer_top_k = p.shape.context; }}));

}  // namespace
}  // namespace parvelin::glm52::testing
