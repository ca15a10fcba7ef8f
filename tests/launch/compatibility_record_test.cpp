/*
 * Tests the compatibility record reader in two layers: the pure text parser and the loaders that
 * find a record file under a data directory. Parser tests build TOML from one base record with
 * single keys replaced or removed, and compare the parser's error text exactly. Loader tests write
 * files into a temporary directory at the path that `compatibility_record_path` computes, and then
 * call the optional or required loader. The tests check three outcomes: a missing file, a record
 * whose `model_id` or `version` is not the one asked for, and a file that cannot be read or
 * parsed.
 */
#include "launch/compatibility_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "launch/config_fixture.h"
#include "support/temp_dir.h"

namespace parvelin::launch {
namespace {

using testing::TomlEdits;

// Every value is TOML source text rather than a typed value, so string fields carry their own
// quotes. An edit can therefore replace a value with text of any TOML type, or with text holding a
// second line.
const std::vector<std::pair<std::string, std::string>> kBaseRecord = {
    {"version", "1"},
    {"model_id", "\"glm-5.2\""},
    {"filename", "\"glm.parvelin.gguf\""},
    {"size", "123456"},
    {"sha256", "\"" + std::string(64, 'a') + "\""},
    {"architecture", "\"glm-dsa\""},
    {"gguf_version", "3"},
    {"block_count", "78"},
    {"moe_layers", "75"},
    {"experts", "256"},
    {"experts_used", "8"},
    {"embedding_length", "6144"},
    {"pack_version", "1"},
    {"slab_version", "3"},
    {"quant_profile", "\"glm52-q2-k-runtime-v1\""},
    {"expert_dtype", "\"Q2_K\""},
    {"tokenizer_tokens", "151552"},
    {"template_source", "\"bundled-glm-5.2-v1\""},
    {"minimum_memory_mb", "65536"},
};

// Applies the edits in order over the base record: an existing key keeps its place, a nullopt
// drops it, and a new key goes at the end.
std::string record_text(const TomlEdits& edits = {}) {
  return testing::toml_text(kBaseRecord, edits);
}

// The nineteen base keys in the order the reader declares them; the unknown-field message lists
// all of them in this order.
const char* kNineteenKeys =
    "`version`, `model_id`, `filename`, `size`, `sha256`, `architecture`, `gguf_version`, "
    "`block_count`, `moe_layers`, `experts`, `experts_used`, `embedding_length`, "
    "`pack_version`, `slab_version`, `quant_profile`, `expert_dtype`, `tokenizer_tokens`, "
    "`template_source`, `minimum_memory_mb`";

// With no edits, every one of the nineteen keys parses into its field, and string values lose
// their TOML quotes.
TEST(CompatibilityParse, ReadsEveryField) {
  auto r = parse_compatibility_toml(record_text());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->model_id, "glm-5.2");
  EXPECT_EQ(r->filename, "glm.parvelin.gguf");
  EXPECT_EQ(r->size, 123456u);
  EXPECT_EQ(r->sha256, std::string(64, 'a'));
  EXPECT_EQ(r->architecture, "glm-dsa");
  EXPECT_EQ(r->gguf_version, 3u);
  EXPECT_EQ(r->block_count, 78u);
  EXPECT_EQ(r->moe_layers, 75u);
  EXPECT_EQ(r->experts, 256u);
  EXPECT_EQ(r->experts_used, 8u);
  EXPECT_EQ(r->embedding_length, 6144u);
  EXPECT_EQ(r->pack_version, 1u);
  EXPECT_EQ(r->slab_version, 3u);
  EXPECT_EQ(r->quant_profile, "glm52-q2-k-runtime-v1");
  EXPECT_EQ(r->expert_dtype, "Q2_K");
  EXPECT_EQ(r->tokenizer_tokens, 151552u);
  EXPECT_EQ(r->template_source, "bundled-glm-5.2-v1");
  EXPECT_EQ(r->minimum_memory_mb, 65536u);
}

// Each case changes one key and expects the full reader message, so any change to the wording or
// the key list breaks it. For example, `size = -1` fails the unsigned range check rather than a
// type check.
TEST(CompatibilityParse, RejectsWithTheReaderMessage) {
  const std::pair<TomlEdits, std::string> cases[] = {
      {{{"template_source", std::nullopt}}, "missing field `template_source`"},
      {{{"filename", std::nullopt}}, "missing field `filename`"},
      {{{"notes", "\"reviewed\""}},
       std::string("unknown field `notes`, expected one of ") + kNineteenKeys},
      {{{"size", "-1"}}, "invalid value: integer `-1`, expected u64"},
      {{{"size", "1.0"}}, "invalid type: floating point `1.0`, expected u64"},
      {{{"embedding_length", "4294967296"}}, "invalid value: integer `4294967296`, expected u32"},
      {{{"tokenizer_tokens", "true"}}, "invalid type: boolean `true`, expected usize"},
      {{{"template_source", "2024-01-02"}},
       "invalid type: datetime `2024-01-02`, expected a string"},
      {{{"model_id", "[\"glm-5.2\"]"}}, "invalid type: sequence, expected a string"},
      {{{"size", "1\nsize = 2"}}, "duplicate key `size` in document root"},
  };
  // SCOPED_TRACE labels a failing iteration with its expected message, because ASSERT_FALSE ends
  // the loop at the first case that parses.
  for (const auto& [edits, message] : cases) {
    SCOPED_TRACE(message);
    auto r = parse_compatibility_toml(record_text(edits));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, message);
  }
}

TEST(CompatibilityParse, SyntaxErrorsCarryAPosition) {
  auto r = parse_compatibility_toml("version = 1\nmodel_id = \"unterminated\n");
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().position.has_value());
  EXPECT_EQ(r.error().position->line, 2u);
}

// `write` places text at the same path the loaders compute, and the helper creates missing parent
// directories, so nested display names work.
class CompatibilityLoad : public ::testing::Test {
 protected:
  void write(const std::string& display_name, const std::string& text) {
    testing::write_text(compatibility_record_path(dir_.path(), display_name), text);
  }
  parvelin::testing::TempDir dir_;
};

// Each slash in the display name becomes a directory level under `models`, and `.toml` is added to
// the last part.
TEST_F(CompatibilityLoad, DisplayNameWithSlashSelectsASubdirectory) {
  EXPECT_EQ(compatibility_record_path(dir_.path(), "Qwen/Qwen3.6-35B-A3B"),
            dir_.path() / "models" / "Qwen" / "Qwen3.6-35B-A3B.toml");
  write("Qwen/Qwen3.6-35B-A3B", record_text({{"model_id", "\"Qwen/Qwen3.6-35B-A3B\""}}));
  auto record = load_compatibility_record(dir_.path(), "Qwen/Qwen3.6-35B-A3B");
  ASSERT_TRUE(record) << record.error().message();
  // The outer result is the I/O outcome and the inner optional tells whether a record was found,
  // so both layers must hold.
  ASSERT_TRUE(record->has_value());
  EXPECT_EQ((*record)->model_id, "Qwen/Qwen3.6-35B-A3B");
}

// An absent file is a normal "no record" for the optional loader, but the required loader turns it
// into an error that names the display name.
TEST_F(CompatibilityLoad, MissingFileIsNoRecordUnlessRequired) {
  auto optional = load_compatibility_record(dir_.path(), "deepseek-v4");
  ASSERT_TRUE(optional) << optional.error().message();
  EXPECT_FALSE(optional->has_value());
  auto required = require_compatibility_record(dir_.path(), "deepseek-v4");
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().message(), "missing model compatibility record for deepseek-v4");
}

// The comparison with the requested name is exact, so `GLM-5.2` does not match `glm-5.2`. A
// version other than 1 is refused the same way. Both loaders give the same message with no cause.
TEST_F(CompatibilityLoad, RecordForAnotherModelOrVersionIsUnsupported) {
  const TomlEdits cases[] = {
      {{"model_id", "\"GLM-5.2\""}},
      {{"version", "2"}},
  };
  for (const auto& edits : cases) {
    // The same file is overwritten for each case, so only the current edit is present when it is
    // loaded.
    write("glm-5.2", record_text(edits));
    for (bool required : {false, true}) {
      auto error = required ? require_compatibility_record(dir_.path(), "glm-5.2").error()
                            : load_compatibility_record(dir_.path(), "glm-5.2").error();
      EXPECT_EQ(error.message(), "unsupported model compatibility record");
      EXPECT_EQ(error.cause(), nullptr);
    }
  }
}

// Even the optional loader fails when the file exists but is bad. The outer message tells which
// step failed, reading or parsing, and names the full path. The detail is attached as the cause.
TEST_F(CompatibilityLoad, UnreadableOrInvalidFileIsAnErrorEvenWhenOptional) {
  const auto path = compatibility_record_path(dir_.path(), "glm-5.2").string();
  write("glm-5.2", record_text({{"filename", std::nullopt}}));
  auto unparsable = load_compatibility_record(dir_.path(), "glm-5.2");
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().message(), "parsing " + path);
  ASSERT_NE(unparsable.error().cause(), nullptr);
  EXPECT_EQ(unparsable.error().cause()->message(), "missing field `filename`");

  // This byte content fails at the reading step, before the TOML parser sees it, so the message
  // says "reading" rather than "parsing".
  write("glm-5.2", "version = 1\nmodel_id = \"\xc3\x28\"\n");
  auto binary = load_compatibility_record(dir_.path(), "glm-5.2");
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().message(), "reading " + path);
  ASSERT_NE(binary.error().cause(), nullptr);

  std::filesystem::remove(path);
  // A directory at the file's path makes the read itself fail, and the OS error is kept as the
  // cause.
  std::filesystem::create_directories(path);  // a directory where the file should be
  auto directory = require_compatibility_record(dir_.path(), "glm-5.2");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "reading " + path);
  ASSERT_NE(directory.error().cause(), nullptr);
  EXPECT_EQ(directory.error().cause()->message(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace parvelin::launch
