// Loading tiny "deepseek4" images: the ready line with the image's figures for both expert
// formats, and the refusals of broken images with their lines, in order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "backends/deepseek4/decode_step.h"
#include "backends/deepseek4/ds4_fixture.h"
#include "backends/deepseek4/layer_tensors.h"
#include "gpu/emu/control.h"
#include "support/image_patch.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace parvelin::deepseek4::testing {
namespace {

using parvelin::testing::ds4_image_plan;
using parvelin::testing::Ds4Experts;
using parvelin::testing::Ds4ImagePlan;
using parvelin::testing::Ds4TinyShape;
using parvelin::testing::patch_tensor_type;
using parvelin::testing::SyntheticImage;
using parvelin::testing::TempDir;

Ds4TinyShape shape_of(Ds4Experts format) {
  Ds4TinyShape s;
  s.expert_format = format;
  return s;
}

TEST(Ds4Load, BothExpertFormatsLoadWithTheReadyLine) {
  for (Ds4Experts format : {Ds4Experts::Q4K, Ds4Experts::Mxfp4}) {
    TempDir dir;
    InstalledSettings settings(default_settings());
    Loaded l = load_image(write_plan(dir, ds4_image_plan(shape_of(format))));
    ASSERT_TRUE(l.model) << l.log;
    EXPECT_TRUE(has_line(l.log, "Model ready: deepseek4, 4 layers, ctx=4096, experts=4/16")) << l.log;
    const Ds4NativeModel& m = *l.model;
    EXPECT_EQ(m.head_dim, 64u);
    EXPECT_EQ(m.n_lora_o, 64u);
    EXPECT_EQ(m.n_out_group, 4u);
    EXPECT_EQ(m.hc_mult, 4u);
    EXPECT_EQ(m.sliding_window, 16u);
    EXPECT_EQ(m.vocab_size, 1000u);
    EXPECT_EQ(m.layers[2].compress_ratio, 4);
    EXPECT_EQ(m.layers[3].compress_ratio, 128);
    EXPECT_TRUE(m.layers[0].ffn_gate_tid2eid.present());
    EXPECT_FALSE(m.layers[1].ffn_gate_tid2eid.present());
    EXPECT_EQ(m.expert_gate_type, format == Ds4Experts::Q4K ? 12u : 39u);
  }
}

TEST(Ds4Load, AttentionWindowSettingReplacesTheMetadataValue) {
  struct Case {
    const char* value;
    uint32_t window;
  };
  for (const Case& c : {Case{"0", 0}, Case{"-5", 16}, Case{"abc", 0}, Case{"40", 40}}) {
    TempDir dir;
    Settings s = default_settings();
    s["DORV_DS4_ATTN_WINDOW"] = c.value;
    InstalledSettings settings(s);
    Loaded l = load_image(write_plan(dir, ds4_image_plan()));
    ASSERT_TRUE(l.model) << l.log;
    EXPECT_EQ(l.model->sliding_window, c.window) << c.value;
  }
}

// Decode attention asks shared memory for the rows a token attends to: its window plus 512
// selected rows on an indexed layer, or every compressed row when the indexer is off. A context
// whose last position would ask more than the device's 65,536 bytes per block is refused at load
// with one line, instead of failing the conversation when it gets there.
TEST(Ds4Load, ContextWhoseDecodeAttentionCannotFitIsRefusedAtLoad) {
  const struct Case {
    const char* what;
    uint32_t context;
    Settings extra;
    const char* refusal;  // null: loads
  } cases[] = {
      {"full context with the indexer", 65536, {}, nullptr},
      {"full context without the indexer: 16,384 compressed rows on layer 2",
       65536,
       {{"DORV_DS4_INDEXER", "0"}},
       "GPU: DS4 context of 65536 positions needs 67648 bytes of shared memory for the decode "
       "attention of layer 2; the device grants 65536 per block; configure a smaller context size "
       "(DORV_CTX_SIZE)"},
      {"no window, 15,360 raw rows and 512 selected just fit",
       15360,
       {{"DORV_DS4_ATTN_WINDOW", "0"}},
       nullptr},
      {"no window, one position more",
       15361,
       {{"DORV_DS4_ATTN_WINDOW", "0"}},
       "GPU: DS4 context of 15361 positions needs 65540 bytes of shared memory for the decode "
       "attention of layer 2; the device grants 65536 per block; configure a smaller context size "
       "(DORV_CTX_SIZE)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Settings values = default_settings();
    values.insert(c.extra.begin(), c.extra.end());
    InstalledSettings settings(values);
    Ds4TinyShape shape;
    shape.context = c.context;
    Loaded l = load_image(write_plan(dir, ds4_image_plan(shape)));
    if (c.refusal == nullptr) {
      ASSERT_TRUE(l.model) << l.log;
      EXPECT_EQ(l.model->ctx_len, c.context);
    } else {
      EXPECT_FALSE(l.model);
      EXPECT_TRUE(has_line(l.log, c.refusal)) << l.log;
      EXPECT_TRUE(has_line(l.log, "model: GPU upload failed")) << l.log;
    }
  }
}

// The context length may be stored at either integer width and reads the same; any other form is
// refused naming the key, rather than read as absent (which would give 8192).
TEST(Ds4Load, ContextLengthAtEitherWidthGivesTheSameContextAndOtherFormsAreRefused) {
  const std::string key = "deepseek4.context_length";
  const struct Case {
    const char* what;
    std::function<void(SyntheticImage&)> store;  // null: as u32
    uint32_t context;                            // 0: refused
  } cases[] = {
      {"u32", nullptr, 4096},
      {"u64", [&](SyntheticImage& image) { image.add_u64(key, 4096); }, 4096},
      {"text", [&](SyntheticImage& image) { image.add_string(key, "4096"); }, 0},
      // No context size is configured: the context reported is the one the GPU holds.
      {"u64 past the default cap", [&](SyntheticImage& image) { image.add_u64(key, 200000); },
       65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    InstalledSettings settings(default_settings());
    Ds4ImagePlan plan = ds4_image_plan();
    if (c.store) {
      plan.omitted_keys.push_back(key);
      plan.extra = c.store;
    }
    Loaded l = load_image(write_plan(dir, plan));
    if (c.context != 0) {
      ASSERT_TRUE(l.model) << l.log;
      EXPECT_EQ(l.model->ctx_len, c.context);
    } else {
      EXPECT_FALSE(l.model);
      EXPECT_TRUE(has_line(
          l.log,
          "model: deepseek4.context_length must be one u32 or u64 value of at most 4294967295"))
          << l.log;
    }
  }
}

struct BrokenImage {
  const char* name;
  void (*edit)(Ds4ImagePlan&);
  std::vector<std::string> lines;  // in this order, each within one of the load's lines
  void (*patch)(const std::string& path) = nullptr;  // after writing, when set
};

class Ds4BrokenImage : public ::testing::TestWithParam<BrokenImage> {};

TEST_P(Ds4BrokenImage, FailsTheLoadWithItsLines) {
  const BrokenImage& c = GetParam();
  TempDir dir;
  Ds4ImagePlan plan = ds4_image_plan();
  c.edit(plan);
  InstalledSettings settings(default_settings());
  const std::string path = write_plan(dir, plan);
  if (c.patch != nullptr) c.patch(path);
  Loaded l = load_image(path);
  ASSERT_FALSE(l.model) << c.name;
  const std::vector<std::string> log = lines_of(l.log);
  auto at = log.begin();
  for (const std::string& line : c.lines) {
    at = std::find_if(at, log.end(),
                      [&](const std::string& l) { return l.find(line) != std::string::npos; });
    ASSERT_NE(at, log.end()) << c.name << ": missing \"" << line << "\" in\n" << l.log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ds4, Ds4BrokenImage,
    ::testing::Values(
        BrokenImage{"ratio 2 on layer 3",
                    [](Ds4ImagePlan& p) { p.shape.ratios[3] = 2; },
                    {"model: unsupported DSv4 compress ratio 2 on layer 3",
                     "model: deepseek4 adapter weight load failed"}},
        BrokenImage{"ratio-4 layer without indexer.proj",
                    [](Ds4ImagePlan& p) { p.remove_tensor("blk.2.indexer.proj.weight"); },
                    {"model: tensor not found: blk.2.indexer.proj.weight",
                     "model: failed loading DSv4 indexer for layer 2",
                     "model: deepseek4 adapter weight load failed"}},
        BrokenImage{"v3 store with MXFP4 experts",
                    [](Ds4ImagePlan& p) {
                      p.shape.expert_format = Ds4Experts::Mxfp4;
                      p.store_version = 3;
                      p.layout_flags = 0;
                    },
                    {"model: native MXFP4 experts require uniform dtype 39 and tile16 flag "
                     "0x00000002"}},
        // The store reader refuses these layouts; the validation gives its line before anything
        // is sized or copied.
        BrokenImage{"MXFP4 rows with flag 1",
                    [](Ds4ImagePlan& p) {
                      p.shape.expert_format = Ds4Experts::Mxfp4;
                      p.layout_flags = 1;
                    },
                    {"model: slab row 0: ROCmFP4 tile16 layout requires three ROCmFP4_FAST "
                     "projections"}},
        BrokenImage{"Q4_K rows with layout flags in a version-3 store",
                    [](Ds4ImagePlan& p) { p.layout_flags = 1; },
                    {"model: slab row 0: dorv-v3 does not define layer flags (got 0x00000001)"}},
        BrokenImage{"MXFP4 row with a Q4_K down part",
                    [](Ds4ImagePlan& p) {
                      p.shape.expert_format = Ds4Experts::Mxfp4;
                      p.row_down_override = 2;
                      p.down_override_type = 12;
                    },
                    {"model: slab row 2: MXFP4 tile16 layout requires three MXFP4 projections"}},
        BrokenImage{"router with too few experts",
                    [](Ds4ImagePlan& p) {
                      p.tensor("blk.3.ffn_gate_inp.weight").dims = {256, 8};
                    },
                    {"model: DSv4 layer 3 tensor blk.3.ffn_gate_inp.weight is F32 [256, 8]; "
                     "expected F32, F16, Q5_0, Q8_0, Q2_K, Q4_K, Q5_K, Q6_K, BF16, ROCmFP4 or "
                     "ROCmFP4_FAST [256, 16]",
                     "model: failed loading router for DSv4 layer 3"}},
        // The decode step runs the shared expert through the dense matrix-vector kernels.
        BrokenImage{"shared expert's gate matrix stored as Q2_K",
                    [](Ds4ImagePlan&) {},
                    {"model: DSv4 layer 2 tensor blk.2.ffn_gate_shexp.weight is Q2_K [256, 256]; "
                     "expected F32, F16, Q8_0, Q4_K, Q5_K, Q6_K or BF16 [256, 256]",
                     "model: failed loading shared expert for DSv4 layer 2"},
                    [](const std::string& path) {
                      patch_tensor_type(path, "blk.2.ffn_gate_shexp.weight", 10);
                    }},
        BrokenImage{"query projection stored as F16",
                    [](Ds4ImagePlan& p) { p.tensor("blk.0.attn_q_b.weight").type = GgmlType::F16; },
                    {"model: DSv4 layer 0 tensor blk.0.attn_q_b.weight is F16 [64, 1024]; "
                     "expected Q8_0 [64, 1024]",
                     "model: failed loading MLA weights for DSv4 layer 0"}},
        BrokenImage{"key-value projection of the wrong width",
                    [](Ds4ImagePlan& p) {
                      p.tensor("blk.2.attn_kv.weight").dims = {256, 32};
                    },
                    {"model: DSv4 layer 2 tensor blk.2.attn_kv.weight is Q8_0 [256, 32]; "
                     "expected Q8_0 [256, 64]",
                     "model: failed loading MLA weights for DSv4 layer 2"}},
        // Refused by the validation before anything is sized or copied from the image.
        BrokenImage{"hyper-connection base one stream short",
                    [](Ds4ImagePlan& p) { p.tensor("output_hc_base.weight").dims = {3}; },
                    {"model: tensor output_hc_base.weight is F32 [3]; expected F32, F16, Q5_0, "
                     "Q8_0, Q2_K, Q4_K, Q5_K, Q6_K, BF16, ROCmFP4 or ROCmFP4_FAST [4]"}},
        BrokenImage{"embedding one row short of the vocabulary",
                    [](Ds4ImagePlan& p) {
                      p.tensor("token_embd.weight").dims = {256, 999};
                    },
                    {"model: tensor token_embd.weight is F16 [256, 999]; expected F32, F16, Q8_0 "
                     "or Q4_K [256, 1000 or more]"}},
        BrokenImage{"negative SwiGLU clamp",
                    [](Ds4ImagePlan& p) { p.swiglu_clamp = -10.0f; },
                    {"model: deepseek4.swiglu_clamp_exp must be one finite f32 value of 0 or "
                     "more"}},
        BrokenImage{"SwiGLU clamp as a per-layer array",
                    [](Ds4ImagePlan& p) {
                      p.swiglu_clamp = 10.0f;
                      p.swiglu_clamp_per_layer = true;
                    },
                    {"model: deepseek4.swiglu_clamp_exp must be one finite f32 value of 0 or "
                     "more"}}));

// The release after a load and a decode step hands back every device byte; in the sanitizer
// build the leak checker also finds no heap block left behind.
TEST(Ds4Load, ReleaseAfterADecodeStepLeavesNothingBehind) {
  for (Ds4Experts format : {Ds4Experts::Q4K, Ds4Experts::Mxfp4}) {
    TempDir dir;
    InstalledSettings settings(default_settings());
    const std::string path = write_plan(dir, ds4_image_plan(shape_of(format)));
    const uint64_t before = emu::device_bytes_in_use();
    {
      Loaded l = load_image(path);
      ASSERT_TRUE(l.model) << l.log;
      EXPECT_GT(emu::device_bytes_in_use(), before);
      ASSERT_NE(ds4_forward(l.model.get(), 11, 0), nullptr);
    }
    EXPECT_EQ(emu::device_bytes_in_use(), before);
  }
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// An embedding and output head padded past the vocabulary (to a round size, as packers write
// them): the rows past it are never read, so the image decodes as the unpadded one, with one
// logit per token of the tokenizer.
TEST(Ds4Load, EmbeddingAndOutputHeadPaddedPastTheVocabularyDecodeAsUnpadded) {
  constexpr int32_t kSteps = 4;
  auto decode = [](const Ds4ImagePlan& plan) {
    TempDir dir;
    InstalledSettings settings(default_settings());
    Loaded l = load_image(write_plan(dir, plan));
    std::vector<std::vector<float>> steps;
    EXPECT_TRUE(l.model) << l.log;
    if (!l.model) return steps;
    EXPECT_EQ(l.model->vocab_size, 1000u);
    for (int32_t p = 0; p < kSteps; ++p) {
      const float* logits = ds4_forward(l.model.get(), 11 + 37 * p, p);
      if (logits == nullptr) break;
      steps.emplace_back(logits, logits + l.model->vocab_size);
    }
    return steps;
  };
  Ds4ImagePlan padded = ds4_image_plan();
  padded.tensor("token_embd.weight").dims = {256, 1024};
  padded.tensor("output.weight").dims = {256, 1024};
  const std::vector<std::vector<float>> got = decode(padded), expected = decode(ds4_image_plan());
  ASSERT_EQ(got.size(), size_t{kSteps});
  ASSERT_EQ(expected.size(), size_t{kSteps});
  for (int32_t p = 0; p < kSteps; ++p) EXPECT_EQ(got[p], expected[p]) << "position " << p;
}

TEST(Ds4Load, LayerTensorNamesAndRowBytes) {
  EXPECT_EQ(ds4_layer_tensor_name(12, "attn_kv.weight"), "blk.12.attn_kv.weight");
  EXPECT_EQ(ds4_row_bytes(8, 256), 272u);
  EXPECT_EQ(ds4_row_bytes(12, 256), 144u);
  EXPECT_EQ(ds4_row_bytes(1, 10), 20u);
  EXPECT_EQ(ds4_row_bytes(0, 10), 40u);
}

TEST(Ds4Load, FreeingTheLayersTwiceIsHarmless) {
  TempDir dir;
  InstalledSettings settings(default_settings());
  Loaded l = load_image(write_plan(dir, ds4_image_plan()));
  ASSERT_TRUE(l.model) << l.log;
  free_ds4_layers(l.model.get());
  free_ds4_layers(l.model.get());
  EXPECT_TRUE(l.model->layers[0].attn_norm.size() == 256u);
  EXPECT_FALSE(l.model->layers[0].attn_q_a.present());
}

}  // namespace
}  // namespace parvelin::deepseek4::testing
