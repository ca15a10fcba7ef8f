// Every program on a broken model: it ends by itself with a non-zero status and says what is
// wrong in one line, whatever the fault. One table over programs and faults, on the GLM-5.2 image.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>

#include "e2e/tiny_models.h"
#include "support/glm_image.h"
#include "support/image_patch.h"

namespace parvelin::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Reads the whole file into memory; a file that cannot be opened yields no bytes.
std::vector<char> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates or overwrites the file with exactly these bytes.
void write_bytes(const fs::path& path, const std::vector<char>& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One row of the table: name labels the test case and its scratch directory, make builds the
// broken image, and says must appear on exactly one line of standard error.
struct Fault {
  const char* name;
  // Writes the broken image from the good one; returns its path.
  fs::path (*make)(const fs::path& good, const fs::path& dir);
  const char* says;  // what the line names
};

// The table's order gives the indices that the instantiation below ranges over, so each added
// entry adds one case for each of the three programs.
const Fault kFaults[] = {
    {"missing_model", [](const fs::path&, const fs::path& dir) { return dir / "absent.gguf"; },
     "absent.gguf"},
    {"truncated_image",
     [](const fs::path& good, const fs::path& dir) {
       std::vector<char> bytes = read_bytes(good);
       // Halving the file leaves a header that promises more bytes than remain, which the expected
       // line reports as exceeding the file size.
       bytes.resize(bytes.size() / 2);  // ends inside the dense tensors
       write_bytes(dir / "truncated.gguf", bytes);
       return dir / "truncated.gguf";
     },
     "exceeds file size"},
    {"damaged_expert_store",
     [](const fs::path& good, const fs::path& dir) {
       std::vector<char> bytes = read_bytes(good);
       const std::string magic = "DORV";
       // Finds the first "DORV" byte sequence in the image and takes it as the expert store's
       // magic.
       auto at = std::search(bytes.begin(), bytes.end(), magic.begin(), magic.end());
       // Overwriting the 60 bytes that follow the magic with 0xff makes the version read as all
       // ones, which the expected line reports as 4294967295.
       std::memset(&*at + 4, 0xff, 60);  // the store header after its magic
       write_bytes(dir / "damaged-store.gguf", bytes);
       return dir / "damaged-store.gguf";
     },
     "unsupported dorv format version 4294967295"},
    {"unknown_architecture",
     [](const fs::path&, const fs::path& dir) {
       // Written fresh from the plan, not copied, so only the architecture name differs from the
       // good image.
       GlmImagePlan plan = glm_image_plan();
       plan.architecture = "mystery-moe";
       return fs::path(plan.write((dir / "mystery.gguf").string()));
     },
     R"(supports architecture "mystery-moe")"},
    {"token_not_utf8",
     [](const fs::path& good, const fs::path& dir) {
       write_bytes(dir / "token.gguf", read_bytes(good));
       // The copy is edited in place, and the expected line names token 319.
       break_utf8_of((dir / "token.gguf").string(), "w319");
       return dir / "token.gguf";
     },
     "gguf: non-utf8 string in tokenizer.ggml.tokens[319]"},
};

using Case = std::tuple<Program, size_t>;

// Each parameter pairs a program with an index into kFaults.
class BrokenModel : public ::testing::TestWithParam<Case> {};

TEST_P(BrokenModel, ProgramEndsNonZeroWithOneLineNamingTheFault) {
  const auto [program, fault_index] = GetParam();
  const Fault& fault = kFaults[fault_index];
  const TinyModel& good = tiny_model("glm52");
  // The three programs share one directory per fault, and each run writes its broken image there
  // again before starting.
  const fs::path dir = scratch_dir() / fault.name;
  fs::create_directories(dir);
  const fs::path image = fault.make(good.image, dir);

  std::vector<std::string> args = shortest_run(program);
  // The server gets only a free port; it has no short run to choose.
  if (program == Program::Server) args = {"--port", std::to_string(free_port())};
  const ProgramRun run =
      run_to_end(start_shipping_program(program, image, good.data_dir, args), 60s);

  // An empty status means the program neither ended within the limit nor exited normally.
  ASSERT_TRUE(run.status.has_value()) << "no exit within the limit, or a crash\n" << run.err;
  EXPECT_NE(*run.status, 0) << run.err;
  std::istringstream lines(run.err);
  int naming = 0;
  // Counts the lines that contain the expected text; requiring exactly one also fails a run that
  // prints the fault twice.
  for (std::string line; std::getline(lines, line);) naming += line.find(fault.says) != std::string::npos;
  EXPECT_EQ(naming, 1) << "standard error:\n" << run.err;
}

// Three programs by five faults make fifteen cases, named like the program name, an underscore and
// the fault name.
INSTANTIATE_TEST_SUITE_P(
    ProgramsAndFaults, BrokenModel,
    ::testing::Combine(::testing::Values(Program::Server, Program::Bench, Program::Ppl),
                       ::testing::Range<size_t>(0, std::size(kFaults))),
    [](const auto& info) {
      return std::string(program_name(std::get<0>(info.param))) + "_" +
             kFaults[std::get<1>(info.param)].name;
    });

// One damaged field of the GLM-5.2 image each, the file still a valid GGUF image: the measuring
// programs end by themselves with a non-zero status, and every model load they make names the
// fault in one line (the perplexity program loads once per configuration of its matrix).
struct DamagedField {
  // Names the test case and its directory under "damaged".
  const char* name;
  // Edits the copied image in place at the given path.
  void (*patch)(const std::string& path);
  const char* says;
};

// Each expected line gives the value as the program reads it: 1u << 31 is 2147483648, and
// UINT32_MAX and UINT64_MAX print as 4294967295 and 18446744073709551615.
const DamagedField kDamagedFields[] = {
    {"block_count_2e31",
     [](const std::string& p) { patch_u32_key(p, "glm-dsa.block_count", 1u << 31); },
     "model: glm-dsa.block_count is 2147483648; expected 1 to 7"},
    {"block_count_2e32_less_1",
     [](const std::string& p) { patch_u32_key(p, "glm-dsa.block_count", UINT32_MAX); },
     "model: glm-dsa.block_count is 4294967295; expected 1 to 7"},
    {"embedding_257",
     [](const std::string& p) { patch_u32_key(p, "glm-dsa.embedding_length", 257); },
     "model: glm-dsa.embedding_length is 257; expected a multiple of 256"},
    {"embedding_of_the_feed_forward_length",
     [](const std::string& p) { patch_u32_key(p, "glm-dsa.embedding_length", 512); },
     "model: tensor token_embd.weight is F16 [256, 320]; expected"},
    {"gate_bytes_all_ones",
     [](const std::string& p) { patch_store_row(p, 0, [](SlabRow& r) { r.aux_24 = UINT64_MAX; }); },
     "model: expert store row 0 gate part holds 18446744073709551615 bytes"},
    {"up_bytes_of_the_stride",
     [](const std::string& p) {
       // Sets the up part's byte count to the row's whole expert stride, which the expected line
       // reports as 65536.
       patch_store_row(p, 1, [](SlabRow& r) { r.aux_32 = r.expert_stride; });
     },
     "model: expert store row 1 up part holds 65536 bytes"},
    {"two_row_bytes_flipped",
     [](const std::string& p) { patch_store_row(p, 2, [](SlabRow& r) { r.aux_24 ^= 0xffff; }); },
     "model: expert store row 2 gate part holds 44031 bytes"},
    {"context_0", [](const std::string& p) { patch_u32_key(p, "glm-dsa.context_length", 0); },
     "model: glm-dsa.context_length is 0; expected 1 to 2147483647"},
    {"row_0_one_byte_into_row_1",
     [](const std::string& p) { patch_store_row(p, 0, [](SlabRow& r) { r.data_offset += 1; }); },
     "model: expert store row 0 expert region [6217729..7266305) overlaps row 1's"},
    {"store_row_of_a_dense_layer",
     [](const std::string& p) { patch_store_row(p, 1, [](SlabRow& r) { r.logical_layer = 2; }); },
     "model: expert store row 1 is for layer 2; expected one of the MoE layers 3 to 5"},
    // Written again from the plan with the one value changed.
    {"negative_norm_epsilon",
     [](const std::string& p) {
       // Writing the image again from the plan replaces the copy at this path, so only the epsilon
       // differs from the good image.
       GlmImagePlan plan = glm_image_plan();
       plan.shape.rms_epsilon = -1.0f;
       plan.write(p);
     },
     "model: glm-dsa.attention.layer_norm_rms_epsilon is -1; expected at least 0"},
    {"rope_base_absent",
     [](const std::string& p) {
       // Leaving the key out of the plan tests a missing key rather than a damaged value.
       GlmImagePlan plan = glm_image_plan();
       plan.omitted_keys.push_back("glm-dsa.rope.freq_base");
       plan.write(p);
     },
     "model: glm-dsa.rope.freq_base is missing; expected an f32 above 0"},
};

using DamagedCase = std::tuple<Program, size_t>;

// Each parameter pairs a measuring program with an index into kDamagedFields.
class DamagedModel : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedModel, ProgramEndsNonZeroAndEveryLoadNamesTheField) {
  const auto [program, index] = GetParam();
  const DamagedField& field = kDamagedFields[index];
  const TinyModel& good = tiny_model("glm52");
  const fs::path dir = scratch_dir() / "damaged" / field.name;
  fs::create_directories(dir);
  const fs::path image = dir / "damaged.gguf";
  // The copy is made first because each patch edits an existing file in place.
  write_bytes(image, read_bytes(good.image));
  field.patch(image.string());

  // The server is not run here; only the benchmark and the perplexity program are.
  const std::vector<std::string> args = shortest_run(program);
  const ProgramRun run =
      run_to_end(start_shipping_program(program, image, good.data_dir, args), 60s);

  ASSERT_TRUE(run.status.has_value()) << "no exit within the limit, or a crash\n" << run.err;
  EXPECT_NE(*run.status, 0) << run.err;
  std::istringstream lines(run.err);
  int naming = 0, configurations = 0;
  for (std::string line; std::getline(lines, line);) {
    naming += line.find(field.says) != std::string::npos;
    // A line starting with "== " marks one configuration of the perplexity program's matrix.
    configurations += line.starts_with("== ");
  }
  // The perplexity program must name the field once for each configuration it starts, and the
  // benchmark exactly once.
  EXPECT_EQ(naming, program == Program::Ppl ? configurations : 1) << "standard error:\n" << run.err;
  // Without this check, a perplexity run that started no configuration and named nothing would
  // pass the equality, with zero on both sides.
  EXPECT_GE(naming, 1) << run.err;
}

// Two programs by twelve fields make twenty-four cases.
INSTANTIATE_TEST_SUITE_P(MeasuringPrograms, DamagedModel,
                         ::testing::Combine(::testing::Values(Program::Bench, Program::Ppl),
                                            ::testing::Range<size_t>(0, std::size(kDamagedFields))),
                         [](const auto& info) {
                           return std::string(program_name(std::get<0>(info.param))) + "_" +
                                  kDamagedFields[std::get<1>(info.param)].name;
                         });

// A copy of the GLM-5.2 image with one u32 key changed, under the test process's directory.
fs::path glm_image_with(const std::string& key, uint32_t value, const std::string& name) {
  // The name gives both the directory and the file stem, so "context_1" writes
  // context_1/context_1.gguf under the scratch directory.
  const fs::path dir = scratch_dir() / name;
  fs::create_directories(dir);
  const fs::path image = dir / (name + ".gguf");
  write_bytes(image, read_bytes(tiny_model("glm52").image));
  patch_u32_key(image.string(), key, value);
  return image;
}

// A model whose context is shorter than one perplexity chunk: the program ends before any
// configuration loads the weights, naming both lengths, instead of failing in the first prefill.
TEST(ShortContextModel, PerplexityEndsBeforeAnyLoadNamingBothLengths) {
  // A context of one position is shorter than the 64-token chunk named in the expected line.
  const fs::path image = glm_image_with("glm-dsa.context_length", 1, "context_1");
  const ProgramRun run =
      run_to_end(start_shipping_program(Program::Ppl, image, tiny_model("glm52").data_dir,
                                        shortest_run(Program::Ppl)),
                 60s);
  ASSERT_TRUE(run.status.has_value()) << "no exit within the limit, or a crash\n" << run.err;
  // The exit status must be exactly 1, not just non-zero.
  EXPECT_EQ(*run.status, 1) << run.err;
  EXPECT_NE(run.err.find("Error: model context size 1 (glm-dsa.context_length) is smaller than "
                         "the 64-token perplexity chunk (--ppl-ctx)\n"),
            std::string::npos)
      << run.err;
  // The "== exact ==" header is printed only once a configuration starts, so its absence shows
  // that no configuration loaded.
  EXPECT_EQ(run.err.find("== exact =="), std::string::npos) << "a configuration was loaded\n"
                                                            << run.err;
}

// A stated context whose caches the device cannot hold, without --context-size: the server ends
// at load with one line naming the context, its bytes and how to lower it, not with the source
// file and line of a failed allocation.
TEST(LongContextModel, ServerEndsWithTheContextLine) {
  // INT32_MAX is 2147483647, the context named in the expected line.
  const fs::path image = glm_image_with("glm-dsa.context_length", INT32_MAX, "context_2e31_less_1");
  const ProgramRun run =
      run_to_end(start_shipping_program(Program::Server, image, tiny_model("glm52").data_dir,
                                        {"--port", std::to_string(free_port())}),
                 60s);
  ASSERT_TRUE(run.status.has_value()) << "no exit within the limit, or a crash\n" << run.err;
  EXPECT_NE(*run.status, 0) << run.err;
  std::istringstream lines(run.err);
  int naming = 0;
  for (std::string line; std::getline(lines, line);) {
    // One line must both start with the context and its byte count and end with the hint to lower
    // the context.
    naming += line.starts_with(
                  "model: GLM-5.2 context of 2147483647 positions needs "
                  "6897717474164 bytes of device memory") &&
              line.ends_with("configure a smaller context size (--context-size / DORV_CTX_SIZE)");
  }
  EXPECT_EQ(naming, 1) << run.err;
  // No line may report the GPU error at a source location.
  EXPECT_EQ(run.err.find("GPU error at"), std::string::npos) << run.err;
}

// Images that differ from the shipped tiny image the way other packers write them, or by values
// the backend runs: the benchmark completes on each, with no step failing.
struct ValidVariant {
  const char* name;
  // Edits a plan copied from the good one before it is written.
  void (*edit)(GlmImagePlan& plan);
};

const ValidVariant kValidVariants[] = {
    {"no_next_token_block",
     [](GlmImagePlan& p) {
       // The block and its next-token store rows are removed together.
       p.remove_block(5);
       p.nextn_store_rows = false;
     }},
    {"vocabulary_rows_padded",
     [](GlmImagePlan& p) {
       // Both the embedding and the output tensor grow from the 320 rows of the good image to 384,
       // so their shapes keep matching.
       p.tensor("token_embd.weight").dims = {256, 384};
       p.tensor("output.weight").dims = {256, 384};
     }},
    {"bf16_token_embedding",
     [](GlmImagePlan& p) { p.tensor("token_embd.weight").type = GgmlType::BF16; }},
    {"decoded_tensors_in_bf16", [](GlmImagePlan& p) { decoded_tensors_as(p, GgmlType::BF16); }},
    {"no_shared_expert", [](GlmImagePlan& p) { p.shape.shared_experts = 0; }},
    {"indexer_top_k_0", [](GlmImagePlan& p) { p.shape.indexer_top_k = 0; }},
    {"norm_epsilon_0", [](GlmImagePlan& p) { p.shape.rms_epsilon = 0.0f; }},
    // Forms the decode step runs and the batched prefill does not: prompts go token by token.
    {"expert_parts_q4_k",
     [](GlmImagePlan& p) { p.expert_parts = {GgmlType::Q4_K, GgmlType::Q4_K, GgmlType::Q4_K}; }},
    {"expert_parts_q6_k",
     [](GlmImagePlan& p) { p.expert_parts = {GgmlType::Q6_K, GgmlType::Q6_K, GgmlType::Q6_K}; }},
    {"expert_parts_q4_k_over_q6_k",
     [](GlmImagePlan& p) { p.expert_parts = {GgmlType::Q4_K, GgmlType::Q4_K, GgmlType::Q6_K}; }},
    {"projections_in_bf16",
     [](GlmImagePlan& p) {
       // Tensors from three different layers and kinds of projection are changed at once.
       for (const char* t : {"blk.2.attn_output.weight", "blk.4.ffn_down_shexp.weight",
                             "blk.3.indexer.proj.weight"}) {
         p.tensor(t).type = GgmlType::BF16;
       }
     }},
    {"projections_in_q4_k",
     [](GlmImagePlan& p) {
       for (const char* t : {"blk.1.attn_q_a.weight", "blk.0.ffn_gate.weight",
                             "blk.3.ffn_up_shexp.weight"}) {
         p.tensor(t).type = GgmlType::Q4_K;
       }
     }},
};

class ValidModelVariant : public ::testing::TestWithParam<size_t> {};

TEST_P(ValidModelVariant, BenchCompletesWithNoStepFailing) {
  const ValidVariant& variant = kValidVariants[GetParam()];
  const fs::path dir = scratch_dir() / "valid" / variant.name;
  fs::create_directories(dir);
  GlmImagePlan plan = glm_image_plan();
  variant.edit(plan);
  // The variant is written fresh from the edited plan, then the benchmark runs briefly on it.
  const ProgramRun run = bench_briefly(plan.write((dir / "variant.gguf").string()), dir);
  ASSERT_TRUE(run.status.has_value()) << "no exit within the limit, or a crash\n" << run.err;
  EXPECT_EQ(*run.status, 0) << run.err;
  // Matches nan or inf as whole words in any case, so "NaN" and "-inf" are caught, but "info" is
  // not.
  const std::regex non_finite(R"(\b(nan|inf)\b)", std::regex::icase);
  std::istringstream lines(run.err);
  for (std::string line; std::getline(lines, line);) {
    // Any of these texts on any line of standard error fails the case, even when the exit status
    // is 0.
    for (const char* failure : {"native prefill failed", "expert kernel failed",
                                "has no expert row", "invalid router", "unsupported state",
                                "failed with rc="}) {
      EXPECT_EQ(line.find(failure), std::string::npos) << line;
    }
    EXPECT_FALSE(std::regex_search(line, non_finite)) << line;
  }
}

// Cases are named after the variant names.
INSTANTIATE_TEST_SUITE_P(GlmImages, ValidModelVariant,
                         ::testing::Range<size_t>(0, std::size(kValidVariants)),
                         [](const auto& info) { return kValidVariants[info.param].name; });

// A Qwen3.5-MoE image whose store row 1 points at row 2's experts: the perplexity program ends
// with one line naming both rows, instead of measuring layer 1 with layer 2's experts.
TEST(QwenStoreRowsSharingExperts, PerplexityEndsNamingBothRows) {
  // Pointing model.image at the copy makes start_program run the patched image with the rest of
  // the tiny model unchanged.
  TinyModel model = tiny_model("qwen35moe");
  const fs::path dir = scratch_dir() / "qwen_shared_rows";
  fs::create_directories(dir);
  model.image = dir / "model.parvelin.gguf";
  write_bytes(model.image, read_bytes(tiny_model("qwen35moe").image));
  uint64_t row2 = 0;
  // This patch changes nothing; it only reads row 2's offset, and it must run before row 1 is
  // written.
  patch_store_row(model.image.string(), 2, [&](SlabRow& r) { row2 = r.data_offset; });
  // Row 1 now starts where row 2 does, so the two rows' expert regions overlap.
  patch_store_row(model.image.string(), 1, [&](SlabRow& r) { r.data_offset = row2; });

  const ProgramRun run =
      run_to_end(start_program(Program::Ppl, model, shortest_run(Program::Ppl)), 60s);
  ASSERT_TRUE(run.status.has_value()) << "no exit within the limit, or a crash\n" << run.err;
  EXPECT_NE(*run.status, 0) << run.err;
  // The offsets are matched as any digits, since the message prints them and they depend on the
  // image.
  const std::regex naming(R"(expert store row 1 expert region \[\d+\.\.\d+\) overlaps row 2's)");
  std::istringstream lines(run.err);
  int named = 0;
  for (std::string line; std::getline(lines, line);) named += std::regex_search(line, naming);
  // The overlap must be named exactly once.
  EXPECT_EQ(named, 1) << run.err;
}

}  // namespace
}  // namespace parvelin::testing
