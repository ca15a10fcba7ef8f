#include "settings/model_identity.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "settings/artifact_selector.h"
#include "support/synthetic_image.h"
#include "support/temp_dir.h"

namespace parvelin::settings {
namespace {

using parvelin::testing::ImageIdentity;
using parvelin::testing::SyntheticImage;
using parvelin::testing::TempDir;

// The fingerprint as an independent script computes it from the documented message.
std::string reference_fingerprint(const std::string& path) {
  std::string command = std::string("/usr/bin/python3 '") + PARVELIN_SOURCE_DIR +
                        "/tests/settings/fingerprint_reference.py' '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char line[128] = {};
  std::string out = fgets(line, sizeof line, pipe) ? line : "";
  pclose(pipe);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

SyntheticImage qwen_like_image() {
  SyntheticImage image;
  image.add_identity(ImageIdentity{"qwen35moe", "qwen35moe-rocmfp4-runtime-v1", "rocmfp4", 1});
  image.add_string_array("tokenizer.ggml.tokens", {"<s>", "hello", "", "\xc4\xa0world"});
  image.add_zero_tensor("token_embd.weight", {8, 4}, GgmlType::F32);
  return image;
}

std::string fingerprint_of(const std::string& path) {
  auto identity = compute_model_fingerprint(path);
  return identity ? identity->fingerprint : identity.error().message();
}

TEST(ModelFingerprint, EqualsTheDocumentedMessageDigest) {
  TempDir dir;
  SyntheticImage no_tokens;
  no_tokens.version = 2;
  no_tokens.add_string("general.architecture", "glm-dsa");
  SyntheticImage older_prefix;
  older_prefix.add_string("general.architecture", "deepseek4");
  older_prefix.add_string("turnal.expert_store.quant_profile", "mxfp4-tile16");
  older_prefix.add_u16("vebrik.pack.version", 7);
  older_prefix.add_i32_array("tokenizer.ggml.tokens", {1, 2});  // not a token list

  const std::pair<const char*, SyntheticImage> images[] = {
      {"qwen.gguf", qwen_like_image()},
      {"no_tokens.gguf", no_tokens},
      {"older_prefix.gguf", older_prefix},
  };
  for (const auto& [name, image] : images) {
    std::string path = image.write((dir.path() / name).string());
    std::string fingerprint = fingerprint_of(path);
    EXPECT_EQ(fingerprint, reference_fingerprint(path)) << name;
    EXPECT_EQ(fingerprint.size(), 64u) << name;
    EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  }
}

TEST(ModelFingerprint, ReadsTheIdentityFields) {
  TempDir dir;
  std::string path = qwen_like_image().write((dir.path() / "m.parvelin.gguf").string());
  auto identity = compute_model_fingerprint(path);
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(identity->path, path);
  EXPECT_EQ(identity->architecture, "qwen35moe");
  EXPECT_EQ(identity->quantization_profile, "qwen35moe-rocmfp4-runtime-v1");
  EXPECT_EQ(identity->pack_version, 1u);
  EXPECT_EQ(identity->gguf_version, 3u);
}

TEST(ModelFingerprint, SameBytesAgreeAndOneAppendedByteDiffers) {
  TempDir dir;
  std::string original = qwen_like_image().write((dir.path() / "a.gguf").string());
  std::filesystem::path copy = dir.path() / "sub" / "b.gguf";
  std::filesystem::create_directories(copy.parent_path());
  std::filesystem::copy_file(original, copy);
  EXPECT_EQ(fingerprint_of(copy.string()), fingerprint_of(original));

  std::ofstream(copy, std::ios::app | std::ios::binary).put('\0');
  std::string extended = fingerprint_of(copy.string());
  EXPECT_NE(extended, fingerprint_of(original));
  EXPECT_EQ(extended, reference_fingerprint(copy.string()));
}

TEST(ModelFingerprint, AbsentAndEmptyProfileOrPackVersionHashAlike) {
  TempDir dir;
  // Keys of equal length keep the file sizes equal, so only the message rules tell files apart;
  // a misspelt key leaves the value absent.
  auto write = [&](const std::string& name, const char* profile_key, const char* pack_key,
                   bool pack_as_u64) {
    SyntheticImage image;
    image.add_string("general.architecture", "qwen35moe");
    image.add_string(profile_key, "");
    if (pack_as_u64) {
      image.add_u64(pack_key, 0);
    } else {
      image.add_u32(pack_key, 0);
    }
    auto identity = compute_model_fingerprint(image.write((dir.path() / name).string()));
    EXPECT_TRUE(identity) << identity.error().message();
    return identity ? *identity : GgufIdentity{};
  };
  const char* kProfile = "parvelin.expert_store.quant_profile";
  const char* kNoProfile = "parvelin.expert_store.quant_profilx";
  const char* kPack = "parvelin.pack.version";
  const char* kNoPack = "parvelin.pack.versiox";

  GgufIdentity empty = write("empty", kProfile, kPack, false);
  GgufIdentity absent = write("absent", kNoProfile, kNoPack, false);
  GgufIdentity wide_pack = write("wide", kProfile, kPack, true);
  GgufIdentity wide_absent = write("wide_absent", kProfile, kNoPack, true);

  EXPECT_EQ(empty.quantization_profile, "");
  EXPECT_EQ(empty.pack_version, 0u);
  EXPECT_EQ(absent.quantization_profile, std::nullopt);
  EXPECT_EQ(absent.pack_version, std::nullopt);
  EXPECT_EQ(absent.fingerprint, empty.fingerprint);
  EXPECT_EQ(wide_pack.pack_version, std::nullopt);  // only a u32 counts
  EXPECT_EQ(wide_pack.fingerprint, wide_absent.fingerprint);
}

TEST(ModelFingerprint, FailuresCarryTheirTexts) {
  TempDir dir;
  SyntheticImage listed_arch;
  listed_arch.add_string_array("general.architecture", {"qwen35moe"});
  std::string listed = listed_arch.write((dir.path() / "listed.gguf").string());
  std::string empty = dir.write("empty.gguf", std::vector<uint8_t>{});
  std::string missing = (dir.path() / "missing.gguf").string();

  EXPECT_EQ(fingerprint_of(listed), "model is missing general.architecture");
  EXPECT_EQ(fingerprint_of(empty), "gguf: unexpected end of file");
  EXPECT_EQ(fingerprint_of(missing),
            "opening " + missing + ": No such file or directory (os error 2)");
  EXPECT_EQ(fingerprint_of(dir.path().string()),
            "mapping " + dir.path().string() + ": No such device (os error 19)");
}

TEST(ArtifactSelector, MatchesOnlyWhenAllFourAgree) {
  GgufIdentity model;
  model.architecture = "qwen35moe";
  model.quantization_profile = "qwen35moe-rocmfp4-runtime-v1";
  model.gguf_version = 3;
  model.pack_version = 1;
  const ArtifactSelector selector{"qwen35moe", "qwen35moe-rocmfp4-runtime-v1", {3}, {1, 2}};

  struct Case {
    const char* what;
    void (*change)(GgufIdentity&);
    bool matches;
  };
  const Case cases[] = {
      {"identical", [](GgufIdentity&) {}, true},
      {"other pack listed", [](GgufIdentity& m) { m.pack_version = 2; }, true},
      {"architecture", [](GgufIdentity& m) { m.architecture = "Qwen35moe"; }, false},
      {"profile differs", [](GgufIdentity& m) { m.quantization_profile = "rocmfp4"; }, false},
      {"profile absent", [](GgufIdentity& m) { m.quantization_profile.reset(); }, false},
      {"gguf v2", [](GgufIdentity& m) { m.gguf_version = 2; }, false},
      {"pack unlisted", [](GgufIdentity& m) { m.pack_version = 3; }, false},
      {"pack absent", [](GgufIdentity& m) { m.pack_version.reset(); }, false},
  };
  for (const auto& c : cases) {
    GgufIdentity changed = model;
    c.change(changed);
    EXPECT_EQ(selector.matches(changed), c.matches) << c.what;
  }

  GgufIdentity empty_profile = model;
  empty_profile.quantization_profile = "";
  EXPECT_TRUE((ArtifactSelector{"qwen35moe", "", {3}, {1}}.matches(empty_profile)));
}

}  // namespace
}  // namespace parvelin::settings
