// One change each to the DeepSeek-4 image with Q4_K experts, through parvelin-bench: an image the
// backend runs is measured to the end; any other ends the program by itself with a non-zero
// status and the load's one line naming the key, tensor or store row. Neither ever reaches a
// prefill or expert failure that names nothing, nor a non-finite result.
#include <gtest/gtest.h>

#include <sstream>

#include "e2e/tiny_models.h"
#include "support/ds4_image.h"
#include "support/image_patch.h"

namespace parvelin::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Ds4Change {
  const char* name;
  void (*edit)(Ds4ImagePlan& plan);         // before the image is written
  void (*patch)(const std::string& path);  // after
  const char* says;                         // null: the run completes
};

void routers(Ds4ImagePlan& p, GgmlType type) {
  for (uint32_t l = 0; l < p.shape.layers(); ++l) {
    p.tensor("blk." + std::to_string(l) + ".ffn_gate_inp.weight").type = type;
  }
}

void hash_id(const std::string& path, uint64_t index, int32_t id) {
  patch_tensor_i32(path, "blk.0.ffn_gate_tid2eid.weight", index, id);
}

void no_edit(Ds4ImagePlan&) {}
void no_patch(const std::string&) {}

const Ds4Change kChanges[] = {
    {"routers_in_f16", [](Ds4ImagePlan& p) { routers(p, GgmlType::F16); }, no_patch, nullptr},
    {"routers_in_bf16", [](Ds4ImagePlan& p) { routers(p, GgmlType::BF16); }, no_patch, nullptr},
    {"routers_in_q8_0", [](Ds4ImagePlan& p) { routers(p, GgmlType::Q8_0); }, no_patch, nullptr},
    {"output_norm_in_q8_0",
     [](Ds4ImagePlan& p) { p.tensor("output_norm.weight").type = GgmlType::Q8_0; }, no_patch,
     nullptr},
    {"projections_in_bf16",
     [](Ds4ImagePlan& p) {
       for (const char* t : {"blk.2.attn_compressor_kv.weight", "blk.3.attn_compressor_gate.weight",
                             "blk.2.indexer.proj.weight", "output.weight"}) {
         p.tensor(t).type = GgmlType::BF16;
       }
     },
     no_patch, nullptr},
    {"no_compressed_rope_base_or_scaling",
     [](Ds4ImagePlan& p) {
       p.omitted_keys = {"deepseek4.attention.compress_rope_freq_base",
                         "deepseek4.rope.scaling.factor"};
     },
     no_patch, nullptr},
    {"rope_base_0", [](Ds4ImagePlan& p) { p.shape.rope_base = 0.0f; }, no_patch,
     "model: deepseek4.rope.freq_base is 0; expected above 0"},
    {"rope_base_minus_1", [](Ds4ImagePlan& p) { p.shape.rope_base = -1.0f; }, no_patch,
     "model: deepseek4.rope.freq_base is -1; expected above 0"},
    {"no_rope_base", [](Ds4ImagePlan& p) { p.omitted_keys = {"deepseek4.rope.freq_base"}; },
     no_patch, "model: deepseek4.rope.freq_base is missing; expected an f32 above 0"},
    {"compressed_rope_base_0", [](Ds4ImagePlan& p) { p.shape.compress_rope_base = 0.0f; }, no_patch,
     "model: deepseek4.attention.compress_rope_freq_base is 0; expected above 0"},
    {"compressed_rope_base_minus_1", [](Ds4ImagePlan& p) { p.shape.compress_rope_base = -1.0f; },
     no_patch,
     "model: deepseek4.attention.compress_rope_freq_base is -1; expected above 0"},
    {"rope_scaling_0", [](Ds4ImagePlan& p) { p.shape.rope_scaling = 0.0f; }, no_patch,
     "model: deepseek4.rope.scaling.factor is 0; expected above 0"},
    {"rope_scaling_minus_1", [](Ds4ImagePlan& p) { p.shape.rope_scaling = -1.0f; }, no_patch,
     "model: deepseek4.rope.scaling.factor is -1; expected above 0"},
    {"epsilon_minus_1", [](Ds4ImagePlan& p) { p.shape.rms_epsilon = -1.0f; }, no_patch,
     "model: deepseek4.attention.layer_norm_rms_epsilon is -1; expected at least 0"},
    {"hash_id_minus_1", no_edit, [](const std::string& path) { hash_id(path, 0, -1); },
     "model: tensor blk.0.ffn_gate_tid2eid.weight holds expert id -1 for token 0"},
    {"hash_id_2e30", no_edit, [](const std::string& path) { hash_id(path, 41, 1 << 30); },
     "model: tensor blk.0.ffn_gate_tid2eid.weight holds expert id 1073741824 for token 10"},
    {"hash_id_of_the_expert_count", no_edit, [](const std::string& path) { hash_id(path, 2, 16); },
     "model: tensor blk.0.ffn_gate_tid2eid.weight holds expert id 16 for token 0"},
    // The programs' start-up takes a store one row short (another family's last block may
    // carry no experts); every DeepSeek-4 layer has experts.
    {"store_one_row_short", no_edit,
     [](const std::string& path) {
       patch_store_header(path, [](SlabHeader& h) { h.row_count = 3; });
     },
     "model: expert store has no row for layer 3"},
    {"q2_k_down_parts_under_q4_k", no_edit,
     [](const std::string& path) {
       for (uint32_t r = 0; r < 4; ++r) {
         patch_store_row(path, r, [](SlabRow& row) {
           row.down_type = 10;
           row.aux_40 = 21504;  // the bytes of 256 x 256 Q2_K values
         });
       }
     },
     "model: expert store row 0 gate/up/down parts are Q4_K/Q4_K/Q2_K; expected all three MXFP4, "
     "or each Q4_K, Q5_K or Q6_K"},
    // A type id no table knows is named by its number.
    {"up_part_of_an_unknown_type", no_edit,
     [](const std::string& path) {
       patch_store_row(path, 2, [](SlabRow& row) { row.up_type = 77; });
     },
     "model: expert store row 2 gate/up/down parts are Q4_K/type 77/Q4_K; expected all three "
     "MXFP4, or each Q4_K, Q5_K or Q6_K"},
    // Forms the batched prefill does not run: the prompt runs through the decode step.
    {"q6_k_down_parts_under_q4_k",
     [](Ds4ImagePlan& p) {
       p.k_parts = {GgmlType::Q4_K, GgmlType::Q4_K, GgmlType::Q6_K};
     },
     no_patch, nullptr},
    {"q5_k_gate_and_up_parts",
     [](Ds4ImagePlan& p) {
       p.k_parts = {GgmlType::Q5_K, GgmlType::Q5_K, GgmlType::Q4_K};
     },
     no_patch, nullptr},
    {"shared_expert_in_f16",
     [](Ds4ImagePlan& p) { p.tensor("blk.1.ffn_up_shexp.weight").type = GgmlType::F16; }, no_patch,
     nullptr},
};

// Texts of the failures that name nothing, which no change may reach.
const char* const kUnnamedFailures[] = {"native prefill failed", "expert kernel failed",
                                        "has no expert row", "non-finite"};

class Ds4ChangedImage : public ::testing::TestWithParam<size_t> {};

TEST_P(Ds4ChangedImage, BenchCompletesOrEndsWithTheLineNamingTheChange) {
  const Ds4Change& change = kChanges[GetParam()];
  const fs::path dir = scratch_dir() / "ds4-changed" / change.name;
  fs::create_directories(dir);
  Ds4ImagePlan plan = ds4_image_plan();
  change.edit(plan);
  const fs::path image = plan.write((dir / "changed.gguf").string());
  change.patch(image.string());
  // Assets written for the changed image itself: the programs' own checks of an image against
  // its assets then pass, and what the image holds reaches the load.
  const fs::path data_dir = write_model_assets_for(image, dir / "assets");

  std::vector<std::string> args = shortest_run(Program::Bench);
  args.insert(args.end(), {"--generation-tokens", "3", "--warmup-iterations", "0",
                           "--iterations", "1"});
  const ProgramRun run =
      run_to_end(start_shipping_program(Program::Bench, image, data_dir, args), 60s);

  ASSERT_TRUE(run.status.has_value()) << "no exit within the limit, or a crash\n" << run.err;
  for (const char* unnamed : kUnnamedFailures) {
    EXPECT_EQ((run.err + run.out).find(unnamed), std::string::npos) << unnamed << " in\n"
                                                                    << run.err << run.out;
  }
  if (change.says == nullptr) {
    EXPECT_EQ(*run.status, 0) << run.err;
    return;
  }
  EXPECT_NE(*run.status, 0) << run.err;
  std::istringstream lines(run.err);
  int naming = 0;
  for (std::string line; std::getline(lines, line);) naming += line.find(change.says) != std::string::npos;
  EXPECT_EQ(naming, 1) << "standard error:\n" << run.err;
}

INSTANTIATE_TEST_SUITE_P(Bench, Ds4ChangedImage, ::testing::Range<size_t>(0, std::size(kChanges)),
                         [](const auto& info) { return std::string(kChanges[info.param].name); });

}  // namespace
}  // namespace parvelin::testing
