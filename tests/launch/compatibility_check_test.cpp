/*
 * Builds small synthetic GGUF images carrying an embedded expert store, optionally with a
 * compatibility record derived from the same spec. It then checks what check_model_compatibility
 * accepts, or the exact text of the first check it fails. ImageSpec describes an image,
 * build_image and store_of write it, and record_of produces a record that agrees with it. CheckRun
 * and the fixture's run combine these and write the file before the record is built, so the
 * record's size, and any digest an edit computes, come from the file on disk. The remaining tests
 * cover path checks, integer kinds for metadata keys, file_sha256 and the preflight file readers.
 */
#include "launch/compatibility_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "launch/preflight_files.h"
#include "launch/config_fixture.h"
#include "support/synthetic_image.h"
#include "support/temp_dir.h"

namespace parvelin::launch {
namespace {

using parvelin::testing::ExpertStoreSpec;
using parvelin::testing::SyntheticImage;

// A small GLM-like image: 6 blocks of which the first 3 are dense, one store row per MoE block.
struct ImageSpec {
  // Version 3 is what the checks expect when no record gives another value.
  uint32_t gguf_version = 3;
  // nullopt omits general.architecture, which is reported as "<missing>".
  std::optional<std::string> architecture = "glm-dsa";
  // Keys for block and expert counts are built from this prefix, not from the architecture value.
  std::string prefix = "glm-dsa";
  // Six blocks, with the summary's 3 leading dense layers, leave 3 MoE blocks, matching the 3
  // store rows.
  uint32_t blocks = 6;
  // Writes the block count under its key; null: as a u32.
  std::function<void(SyntheticImage&, const std::string& key, uint32_t blocks)> store_blocks =
      nullptr;
  // Each optional count is omitted from the image when nullopt; record_of then records 0 for it.
  std::optional<uint32_t> experts = 4;
  std::optional<uint32_t> experts_used = 2;
  std::optional<uint32_t> embedding = 64;
  std::optional<uint32_t> pack_version = 1;
  // The quant profile also decides which store format is expected when no record is given.
  std::optional<std::string> quant_profile = "glm52-q2-k-runtime-v1";
  std::optional<std::string> format = "dorv-v3-embedded";
  // A token_type array of the same length, all 1, is written beside the tokens.
  std::optional<std::vector<std::string>> tokens = std::vector<std::string>{"<|endoftext|>", "a"};
  // false omits the bos id key entirely.
  bool bos = true;
  // Writes the bos id (0) under its key; null: as a u32.
  std::function<void(SyntheticImage&, const std::string& key)> store_bos = nullptr;
  // Version 4 marks every row with kLayoutRocmFp4Tile16; any other version leaves the row flags at
  // 0.
  uint32_t slab_version = 3;
  // 4096 is the alignment the checks require, and 64 is refused.
  uint32_t alignment = 4096;
  // The number of store rows, each one an MoE layer the store claims to hold.
  uint32_t rows = 3;
  // Written into both the store header and every row, and compared against the image's expert
  // count.
  uint32_t store_experts = 4;
  // Used for the gate, up and down types of every row. Code 5 is refused as unknown.
  uint32_t quant_type = static_cast<uint32_t>(GgmlType::Q2_K);
};

// Header stride and data alignment are fixed at 64. Rows get logical layers 0 to rows-1 and an
// empty payload.
ExpertStoreSpec store_of(const ImageSpec& s) {
  ExpertStoreSpec store;
  store.header.version = s.slab_version;
  store.header.n_experts = s.store_experts;
  store.header.quant_type = s.quant_type;
  store.header.alignment = s.alignment;
  store.header.expert_stride = 64;
  store.data_alignment = 64;
  for (uint32_t i = 0; i < s.rows; ++i) {
    SlabRow row;
    row.logical_layer = i;
    row.n_experts = s.store_experts;
    row.gate_type = row.up_type = row.down_type = s.quant_type;
    row.layer_flags = s.slab_version == 4 ? kLayoutRocmFp4Tile16 : 0;
    store.rows.push_back({row, {}});
  }
  return store;
}

// Optional keys are written only when set, so a nullopt field tests the missing-key path of the
// matching check.
std::vector<uint8_t> build_image(const ImageSpec& s) {
  SyntheticImage image;
  image.version = s.gguf_version;
  if (s.architecture) image.add_string("general.architecture", *s.architecture);
  // Every per-architecture key takes the form "<prefix>.<name>".
  const std::string p = s.prefix + ".";
  // The hook lets a test store the block count as another integer kind or a non-integer kind.
  if (s.store_blocks) {
    s.store_blocks(image, p + "block_count", s.blocks);
  } else {
    image.add_u32(p + "block_count", s.blocks);
  }
  if (s.experts) image.add_u32(p + "expert_count", *s.experts);
  if (s.experts_used) image.add_u32(p + "expert_used_count", *s.experts_used);
  if (s.embedding) image.add_u32(p + "embedding_length", *s.embedding);
  if (s.pack_version) image.add_u32("parvelin.pack.version", *s.pack_version);
  if (s.quant_profile) image.add_string("parvelin.expert_store.quant_profile", *s.quant_profile);
  if (s.format) image.add_string("parvelin.expert_store.format", *s.format);
  if (s.tokens) {
    image.add_string_array("tokenizer.ggml.tokens", *s.tokens);
    image.add_i32_array("tokenizer.ggml.token_type", std::vector<int32_t>(s.tokens->size(), 1));
  }
  // The bos hook applies only when bos is true, and the default writes a u32 0.
  if (s.bos && s.store_bos) {
    s.store_bos(image, "tokenizer.ggml.bos_token_id");
  } else if (s.bos) {
    image.add_u32("tokenizer.ggml.bos_token_id", 0);
  }
  // The eos id is always present as a u32 0 and is never varied.
  image.add_u32("tokenizer.ggml.eos_token_id", 0);
  image.add_zero_tensor("token_embd.weight", {32}, GgmlType::F32);
  // The store is built last from the same spec, so its rows and expert counts can be set to
  // disagree with the metadata.
  image.set_expert_store(store_of(s));
  return image.build();
}

// Copies every value the image carries, so an unedited record passes the checks. Absent optional
// fields become 0 or "". The dtype is always "Q2_K", which matches only the default quant type.
// Tests that verify the digest overwrite sha256 with the file's real digest.
ModelCompatibility record_of(const ImageSpec& s, uint64_t size) {
  ModelCompatibility r;
  r.version = 1;
  r.model_id = "glm-5.2";
  r.filename = "model.parvelin.gguf";
  r.size = size;
  r.sha256 = std::string(64, '0');
  r.architecture = s.architecture.value_or("");
  r.gguf_version = s.gguf_version;
  r.block_count = s.blocks;
  r.moe_layers = s.rows;
  r.experts = s.experts.value_or(0);
  r.experts_used = s.experts_used.value_or(0);
  r.embedding_length = s.embedding.value_or(0);
  r.pack_version = s.pack_version.value_or(0);
  r.slab_version = s.slab_version;
  r.quant_profile = s.quant_profile.value_or("");
  r.expert_dtype = "Q2_K";
  r.tokenizer_tokens = s.tokens ? s.tokens->size() : 0;
  r.template_source = "reviewed-template";
  r.minimum_memory_mb = 1024;
  return r;
}

// Its special-token list requires "<|endoftext|>" among the image tokens. The final 3 is the
// leading dense layer count that StoreRowsMayBeOneFewerThanTheMoeBlocks overrides.
ModelSummary glm_summary() { return {"glm-5.2", "glm-dsa", "glm-dsa", {"<|endoftext|>"}, 3}; }

// One check run: the image, whether a record matching it is used (then edited), the summary.
struct CheckRun {
  ImageSpec image{};
  bool with_record = true;
  // The default edit leaves the record unchanged.
  std::function<void(ModelCompatibility&)> edit_record = [](ModelCompatibility&) {};
  ModelSummary summary = glm_summary();
  // With verify true, the file's SHA-256 is compared with the record, which must then exist.
  bool verify = false;
};

class CompatibilityCheck : public ::testing::Test {
 protected:
  // Writes the image first. The record's size is taken from the written bytes, and edit_record
  // runs only after the file exists, so an edit may hash path_.
  Expected<ModelInspection> run(const CheckRun& setup) {
    const auto bytes = build_image(setup.image);
    path_ = dir_.write("model.parvelin.gguf", bytes);
    std::optional<ModelCompatibility> record;
    if (setup.with_record) {
      record = record_of(setup.image, bytes.size());
      setup.edit_record(*record);
    }
    // Passes a null record pointer when with_record is false.
    return check_model_compatibility(path_, record ? &*record : nullptr, setup.summary,
                                     setup.verify);
  }

  parvelin::testing::TempDir dir_;
  std::string path_;
};

// Without a record, the values come from the image, the template source is the bundled one for the
// summary's model, and no digest is reported.
TEST_F(CompatibilityCheck, WithoutRecordReportsTheImageAndTheBundledTemplate) {
  auto inspection = run({.with_record = false});
  ASSERT_TRUE(inspection) << inspection.error().message();
  EXPECT_EQ(inspection->model_id, "glm-5.2");
  EXPECT_EQ(inspection->path, path_);
  EXPECT_EQ(inspection->expert_dtype, "Q2_K");
  EXPECT_EQ(inspection->quant_profile, "glm52-q2-k-runtime-v1");
  EXPECT_EQ(inspection->template_source, "bundled-glm-5.2-v1");
  EXPECT_FALSE(inspection->sha256.has_value());
  EXPECT_EQ(inspection->file_size, std::filesystem::file_size(path_));
  EXPECT_EQ(inspection->gguf_version, 3u);
  EXPECT_EQ(inspection->slab_version, 3u);
  EXPECT_EQ(inspection->block_count, 6u);
  EXPECT_EQ(inspection->moe_layers, 3u);
  EXPECT_EQ(inspection->experts, 4u);
  EXPECT_EQ(inspection->experts_used, 2u);
}

// The edit hashes the written file and stores that digest. The verified run then reports the
// record's template source and the same digest.
TEST_F(CompatibilityCheck, WithRecordAndDigestReportsTheRecordAndTheVerifiedDigest) {
  std::string digest;
  auto inspection = run({.edit_record =
                             [&](ModelCompatibility& r) {
                               digest = *file_sha256(path_);
                               r.sha256 = digest;
                             },
                         .verify = true});
  ASSERT_TRUE(inspection) << inspection.error().message();
  EXPECT_EQ(inspection->template_source, "reviewed-template");
  EXPECT_EQ(inspection->sha256, digest);
}

// name becomes the test-name suffix through the instantiation's name generator.
struct FailCase {
  const char* name;
  CheckRun setup{};
  std::string message;  // "{path}" stands for the model path
};

class CompatibilityCheckFails : public CompatibilityCheck,
                                public ::testing::WithParamInterface<FailCase> {};

TEST_P(CompatibilityCheckFails, WithTheFirstFailingCheck) {
  auto inspection = run(GetParam().setup);
  ASSERT_FALSE(inspection);
  std::string expected = GetParam().message;
  // Only the first "{path}" is replaced; 6 is the length of that marker.
  if (auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path_);
  EXPECT_EQ(inspection.error().message(), expected);
}

// A run with this image and no record, so the summary and quant profile supply the expectations.
CheckRun without_record(ImageSpec image) {
  return {.image = std::move(image), .with_record = false};
}

// A run with the default image and a matching record, altered only by the edit.
CheckRun record_edit(std::function<void(ModelCompatibility&)> edit) {
  return {.edit_record = std::move(edit)};
}

// The consistent Qwen setup pairs a version-4 store, ROCmFP4_FAST rows and the tile16 ROCm format
// string.
ImageSpec qwen_image() {
  ImageSpec s;
  s.architecture = "qwen35moe";
  s.prefix = "qwen35moe";
  s.format = "dorv-v4-rocmfp4-tile16-embedded";
  s.slab_version = 4;
  s.quant_type = static_cast<uint32_t>(GgmlType::ROCmFP4_FAST);
  return s;
}

// The Qwen summary lists no special tokens and has 3 leading dense layers.
CheckRun qwen(ImageSpec image) {
  return {.image = std::move(image),
          .with_record = false,
          .summary = {"Qwen/Qwen3.6-35B-A3B", "qwen35moe", "qwen35moe", {}, 3}};
}

// Each case breaks one value of an otherwise passing run. Without a record, some expectations are
// fixed or derived: a GGUF version of 3, and a format from the quant profile (the mxfp4 profile
// expects the mxfp4 tile16 format). A missing embedding counts as 0 against a record. With 3 MoE
// blocks, the accepted row range is 2..=3, so 1 row is refused. Dtype names compare
// case-sensitively. Asking for verification without a record fails, naming the model id.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompatibilityCheckFails,
    ::testing::Values(
        FailCase{"RecordForAnotherArchitecture",
                 record_edit([](auto& r) { r.architecture = "deepseek4"; }),
                 "compatibility architecture mismatch: found glm-dsa, expected deepseek4"},
        FailCase{"Version2WithoutRecord", without_record({.gguf_version = 2}),
                 "GGUF version mismatch: found 2, expected 3"},
        FailCase{"VersionAgainstRecord", record_edit([](auto& r) { r.gguf_version = 2; }),
                 "GGUF version mismatch: found 3, expected 2"},
        FailCase{"NoArchitecture", without_record({.architecture = std::nullopt}),
                 "model architecture mismatch: found <missing>, expected glm-dsa"},
        FailCase{"NoUsedExpertCount", without_record({.experts_used = std::nullopt}),
                 "missing glm-dsa.expert_used_count"},
        FailCase{"BlockCountAgainstRecord", record_edit([](auto& r) { r.block_count = 7; }),
                 "block count mismatch: found 6, expected 7"},
        FailCase{"UsedExpertsAgainstRecord", record_edit([](auto& r) { r.experts_used = 8; }),
                 "used-expert count mismatch: found 2, expected 8"},
        FailCase{"AbsentEmbeddingCountsAsZero",
                 {.image = {.embedding = std::nullopt},
                  .edit_record = [](auto& r) { r.embedding_length = 64; }},
                 "embedding length mismatch: found 0, expected 64"},
        FailCase{"PackVersionAgainstRecord", record_edit([](auto& r) { r.pack_version = 2; }),
                 "pack version mismatch: found 1, expected 2"},
        FailCase{"NoPackVersionWithoutRecord", without_record({.pack_version = std::nullopt}),
                 "missing parvelin.pack.version"},
        FailCase{"NoQuantProfile", without_record({.quant_profile = std::nullopt}),
                 "missing quant profile"},
        FailCase{"QuantProfileAgainstRecord",
                 record_edit([](auto& r) { r.quant_profile = "other"; }),
                 "quant profile mismatch: found glm52-q2-k-runtime-v1, expected other"},
        FailCase{"QwenWithVersion3Format", qwen([] {
                   // Only the format is moved back to the version-3 string, so the format check is
                   // the first to fail.
                   auto s = qwen_image();
                   s.format = "dorv-v3-embedded";
                   return s;
                 }()),
                 "expert store format mismatch: found dorv-v3-embedded, expected "
                 "dorv-v4-rocmfp4-tile16-embedded"},
        FailCase{"QwenWithVersion3Store", qwen([] {
                   // The store drops to version 3 with Q2_K rows and the tile16 format remains,
                   // and the runtime slab-version check reports this.
                   auto s = qwen_image();
                   s.slab_version = 3;
                   s.quant_type = static_cast<uint32_t>(GgmlType::Q2_K);
                   return s;
                 }()),
                 "runtime expert slab version mismatch: found 3, expected 4"},
        FailCase{"Mxfp4ProfileWantsTile16Format",
                 without_record({.quant_profile = "deepseek4-mxfp4-tile16-runtime-v2"}),
                 "expert store format mismatch: found dorv-v3-embedded, expected "
                 "dorv-v4-mxfp4-tile16-embedded"},
        FailCase{"NoFormat", without_record({.format = std::nullopt}),
                 "expert store format mismatch: found <missing>, expected dorv-v3-embedded"},
        FailCase{"NoTokens", without_record({.tokens = std::nullopt}),
                 "missing tokenizer.ggml.tokens"},
        FailCase{"TokenCountAgainstRecord", record_edit([](auto& r) { r.tokenizer_tokens = 3; }),
                 "tokenizer size mismatch: found 2, expected 3"},
        FailCase{"SpecialTokenMissing",
                 without_record({.tokens = std::vector<std::string>{"a", "<|endoftext|"}}),
                 "tokenizer is missing required special token \"<|endoftext|>\""},
        FailCase{"NoBosId", without_record({.bos = false}),
                 "tokenizer metadata is incomplete: missing tokenizer.ggml.bos_token_id"},
        FailCase{"SlabVersionAgainstRecord", record_edit([](auto& r) { r.slab_version = 4; }),
                 "expert slab version mismatch: found 3, expected 4"},
        FailCase{"Alignment", without_record({.alignment = 64}),
                 "expert slab alignment mismatch: found 64, expected 4096"},
        FailCase{"LayerCountAgainstRecord", record_edit([](auto& r) { r.moe_layers = 4; }),
                 "expert slab layer count mismatch: found 3, expected 4"},
        FailCase{"MoreRowsThanBlocks", without_record({.rows = 7}),
                 "expert slab layer count mismatch: found 7, model has 6 blocks"},
        FailCase{"TwoRowsShort", without_record({.rows = 1}),
                 "expert slab layer count mismatch: found 1, expected 2..=3"},
        FailCase{"StoreExpertsAgainstMetadata", without_record({.store_experts = 8}),
                 "expert slab expert count mismatch: found 8, expected 4"},
        FailCase{"StoreExpertsAgainstRecord",
                 {.image = {.experts = 8}, .edit_record = [](auto& r) { r.experts = 4; }},
                 "expert count mismatch: found 8, expected 4"},
        FailCase{"UnknownExpertType", without_record({.quant_type = 5}),
                 "unknown expert dtype code 5"},
        FailCase{"ExpertTypeIsCaseSensitive", record_edit([](auto& r) { r.expert_dtype = "q2_k"; }),
                 "expert dtype mismatch: found Q2_K, expected q2_k"},
        FailCase{"DigestNeedsARecord",
                 {.with_record = false, .verify = true},
                 "--verify-model-sha256 requires a compatibility record for glm-5.2"}),
    [](const auto& info) { return std::string(info.param.name); });

// The record's size of 11 differs from the 10-byte file, and that is reported instead of a parse
// failure on 10 zero bytes, so the size is compared before the header is read.
TEST_F(CompatibilityCheck, SizeMismatchIsFoundBeforeTheHeaderIsRead) {
  const std::string path = dir_.write("junk.gguf", std::vector<uint8_t>(10, 0));
  ModelCompatibility record = record_of(ImageSpec{}, 11);
  auto inspection = check_model_compatibility(path, &record, glm_summary(), false);
  ASSERT_FALSE(inspection);
  EXPECT_EQ(inspection.error().message(), "model byte size mismatch: found 10, expected 11");
}

// The record holds the file's digest in upper case. The error shows the computed digest in
// lower-case hex, so the comparison is an exact string match.
TEST_F(CompatibilityCheck, UpperCaseDigestNeverMatches) {
  std::string upper;
  auto inspection = run({.edit_record =
                             [&](ModelCompatibility& r) {
                               upper = *file_sha256(path_);
                               for (char& c : upper) c = static_cast<char>(std::toupper(c));
                               r.sha256 = upper;
                             },
                         .verify = true});
  ASSERT_FALSE(inspection);
  std::string lower = upper;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(inspection.error().message(),
            "model SHA-256 mismatch: found " + lower + ", expected " + upper);
}

// The accepted row counts are the MoE block count (blocks minus dense) or one fewer. For 78 blocks
// with 3 dense, 75 and 74 pass while 73 and 76 fail. When dense exceeds blocks (2 and 5), even 1
// row is refused.
TEST_F(CompatibilityCheck, StoreRowsMayBeOneFewerThanTheMoeBlocks) {
  struct LayerCase {
    uint32_t blocks, dense, rows;
    bool accepted;
  };
  const LayerCase cases[] = {{40, 0, 40, true},  {40, 0, 39, true}, {40, 0, 38, false},
                             {78, 3, 75, true},  {78, 3, 74, true}, {78, 3, 73, false},
                             {78, 3, 76, false}, {2, 5, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.blocks) + " blocks, " + std::to_string(c.dense) + " dense, " +
                 std::to_string(c.rows) + " rows");
    CheckRun setup = without_record({.blocks = c.blocks, .rows = c.rows});
    // Only the summary's dense count changes; blocks and rows go into the image.
    setup.summary.leading_dense_layers = c.dense;
    auto inspection = run(setup);
    // The error text is printed only on failure, since error() is read only when there is no
    // value.
    EXPECT_EQ(inspection.has_value(), c.accepted)
        << (inspection ? "" : inspection.error().message());
  }
}

// The token array is written but empty. The NoTokens case shows that an absent key fails instead.
TEST_F(CompatibilityCheck, FamilyWithoutSpecialTokensAcceptsAnEmptyTokenList) {
  CheckRun setup = without_record({.tokens = std::vector<std::string>{}});
  setup.summary.special_tokens.clear();
  auto inspection = run(setup);
  EXPECT_TRUE(inspection) << inspection.error().message();
}

// A directory and a character device are both refused by the regular-file check before any read.
TEST_F(CompatibilityCheck, PathThatIsNotARegularFileFailsBeforeOpening) {
  auto directory = check_model_compatibility(dir_.path().string(), nullptr, glm_summary(), false);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "model is not a regular file: " + dir_.path().string());
  auto device = check_model_compatibility("/dev/null", nullptr, glm_summary(), false);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(), "model is not a regular file: /dev/null");

  // A path that does not exist passes the regular-file check and fails at the metadata read, with
  // the OS error kept as the cause.
  const std::string missing = (dir_.path() / "absent.gguf").string();
  auto absent = check_model_compatibility(missing, nullptr, glm_summary(), false);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "reading model metadata for " + missing);
  // The cause is asserted to exist before it is dereferenced.
  ASSERT_NE(absent.error().cause(), nullptr);
  EXPECT_EQ(absent.error().cause()->message(), "No such file or directory (os error 2)");
}

// The block count may be stored in any integer kind whose value it fits, as the backends read it;
// any other kind is refused naming the key and what it holds, never taken for a missing key.
TEST_F(CompatibilityCheck, BlockCountOfAnyIntegerKindIsReadAndAnyOtherIsRefusedNamingIt) {
  using Store = std::function<void(SyntheticImage&, const std::string&, uint32_t)>;
  // The accepted range is that of a uint32, from 0 to 4294967295.
  const std::string range = "; expected an integer from 0 to 4294967295";
  const struct Case {
    const char* what;
    Store store;
    // Each row's store hook receives blocks, which is 6 by default.
    std::string refusal;  // empty: read as 6
  } cases[] = {
      {"u8", [](auto& i, const auto& k, uint32_t n) { i.add_u8(k, uint8_t(n)); }, ""},
      {"i32", [](auto& i, const auto& k, uint32_t n) { i.add_i32(k, int32_t(n)); }, ""},
      {"u64", [](auto& i, const auto& k, uint32_t n) { i.add_u64(k, n); }, ""},
      {"i64", [](auto& i, const auto& k, uint32_t n) { i.add_i64(k, n); }, ""},
      {"i32 -1", [](auto& i, const auto& k, uint32_t) { i.add_i32(k, -1); },
       "glm-dsa.block_count is stored as i32 -1" + range},
      {"u64 past 32 bits",
       [](auto& i, const auto& k, uint32_t n) { i.add_u64(k, (1ull << 32) + n); },
       "glm-dsa.block_count is stored as u64 4294967302" + range},
      {"text", [](auto& i, const auto& k, uint32_t) { i.add_string(k, "6"); },
       "glm-dsa.block_count is stored as a string; expected an integer"},
      {"array", [](auto& i, const auto& k, uint32_t n) { i.add_i32_array(k, {int32_t(n)}); },
       "glm-dsa.block_count is stored as an array; expected an integer"},
  };
  // Each row writes the block count through its hook, with no record, so only the image's own
  // reading is tested.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto inspection = run(without_record({.store_blocks = c.store}));
    if (c.refusal.empty()) {
      ASSERT_TRUE(inspection) << inspection.error().message();
      EXPECT_EQ(inspection->block_count, 6u);
    } else {
      ASSERT_FALSE(inspection);
      EXPECT_EQ(inspection.error().message(), c.refusal);
    }
  }
}

// The token ids as the tokenizer reads them: any integer kind that holds the id; any other kind
// is refused naming the key, not reported as missing.
TEST_F(CompatibilityCheck, BosIdOfAnyIntegerKindIsReadAndAnyOtherIsRefusedNamingIt) {
  using Store = std::function<void(SyntheticImage&, const std::string&)>;
  // Any integer kind holding 0 passes, including i8. A float 0 is refused because of its kind, not
  // its value, and -1 is out of range.
  const struct Case {
    const char* what;
    Store store;
    std::string refusal;  // empty: the check passes
  } cases[] = {
      {"i32", [](auto& i, const auto& k) { i.add_i32(k, 0); }, ""},
      {"u64", [](auto& i, const auto& k) { i.add_u64(k, 0); }, ""},
      {"i8", [](auto& i, const auto& k) { i.add_i8(k, 0); }, ""},
      {"text", [](auto& i, const auto& k) { i.add_string(k, "0"); },
       "tokenizer.ggml.bos_token_id is stored as a string; expected an integer"},
      {"i32 -1", [](auto& i, const auto& k) { i.add_i32(k, -1); },
       "tokenizer.ggml.bos_token_id is stored as i32 -1; expected an integer from 0 to "
       "4294967295"},
      {"f32", [](auto& i, const auto& k) { i.add_f32(k, 0.0f); },
       "tokenizer.ggml.bos_token_id is stored as f32 0; expected an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto inspection = run(without_record({.store_bos = c.store}));
    if (c.refusal.empty()) {
      EXPECT_TRUE(inspection) << inspection.error().message();
    } else {
      ASSERT_FALSE(inspection);
      EXPECT_EQ(inspection.error().message(), c.refusal);
    }
  }
}

// "abc" and the empty input are the standard SHA-256 test vectors.
TEST(FileSha256, MatchesKnownDigests) {
  parvelin::testing::TempDir dir;
  const std::string abc = dir.write("abc", std::vector<uint8_t>{'a', 'b', 'c'});
  EXPECT_EQ(*file_sha256(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string empty = dir.write("empty", std::vector<uint8_t>{});
  EXPECT_EQ(*file_sha256(empty),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Larger than the read buffer, so the digest spans several reads: one million 'a's repeated.
  const std::string big = dir.write("big", std::vector<uint8_t>(9000000, 'a'));
  auto digest = file_sha256(big);
  ASSERT_TRUE(digest);
  // For the large file, only the digest's form is checked: 64 hex characters.
  EXPECT_EQ(digest->size(), 64u);
  auto missing = file_sha256((dir.path() / "absent").string());
  ASSERT_FALSE(missing);
  // Here the error text is only "opening <path>", whereas the GGUF reader below includes the OS
  // text in its message.
  EXPECT_EQ(missing.error().message(), "opening " + (dir.path() / "absent").string());
}

// Both readers put the path into their error text for a missing file.
TEST(PreflightFiles, FailuresNameThePath) {
  parvelin::testing::TempDir dir;
  const std::string absent = (dir.path() / "absent").string();
  auto image = parse_model_gguf_for_check(absent);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message(),
            "opening " + absent + ": No such file or directory (os error 2)");

  auto profile = read_frequency_profile_file(absent);
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().message(),
            "reading frequency profile " + absent + ": No such file or directory (os error 2)");

  // Sixty-four bytes of 'x' are not a valid profile. Only the prefix of the error is fixed,
  // because the parser's own detail follows it.
  const std::string bad = dir.write("bad.derf", std::vector<uint8_t>(64, 'x'));
  auto bad_profile = read_frequency_profile_file(bad);
  ASSERT_FALSE(bad_profile);
  EXPECT_TRUE(bad_profile.error().message().starts_with("parsing frequency profile " + bad + ": "))
      << bad_profile.error().message();
}

}  // namespace
}  // namespace parvelin::launch
