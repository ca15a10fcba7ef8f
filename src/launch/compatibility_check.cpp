/*
 * Checks a model file before launch against an optional compatibility record and the summary of
 * its architecture, and returns a ModelInspection or the first failure met. It stats the file,
 * parses its GGUF header for versions, shape, expert-store identity and tokenizer, opens the
 * expert store to check its header, and hashes the whole file only when asked to. With a record
 * every fact must equal the record's; without one, looser rules apply, such as GGUF version 3 and
 * a layer count within a range. HeaderFacts carries values from check_versions_and_shape and
 * check_store_identity to check_store, so those two must run first.
 */
#include "launch/compatibility_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <unordered_set>

#include "common/format.h"
#include "common/os_error.h"
#include "common/try.h"
#include "common/unique_fd.h"
#include "launch/preflight_files.h"
#include "settings/sha256.h"
#include "storage/ggml_type.h"
#include "storage/metadata_read.h"

namespace parvelin::launch {
namespace {

// Size of each read() chunk in file_sha256; the buffer is allocated on the heap once per hash, not
// on the stack.
constexpr size_t kDigestBufferBytes = 8388608;
// The store header's alignment must equal this exactly, whether or not there is a record.
constexpr uint32_t kSlabAlignment = 4096;

// The expert-store form a backend's runtime reads, fixed by the image's architecture and
// quantization profile.
struct ExpectedStoreForm {
  std::string format;
  uint32_t slab_version = 0;
};

// The architecture test comes first, so a model of that architecture gets its version-4 form
// whatever its quant profile; otherwise the one named profile selects the other version-4 form,
// and every other pair gets the version-3 form.
ExpectedStoreForm expected_store_form(std::string_view architecture,
                                      std::string_view quant_profile) {
  if (architecture == "qwen35moe") return {"dorv-v4-rocmfp4-tile16-embedded", 4};
  if (quant_profile == "deepseek4-mxfp4-tile16-runtime-v2") {
    return {"dorv-v4-mxfp4-tile16-embedded", 4};
  }
  return {"dorv-v3-embedded", 3};
}

std::string prefixed(std::string_view prefix, std::string_view name) {
  return std::string(prefix) + "." + std::string(name);
}

// Succeeds when equal; otherwise the error reads like "block count mismatch: found 60, expected
// 61".
Expected<void> mismatch_unless(bool equal, std::string_view label, uint64_t found,
                               uint64_t expected) {
  if (equal) return {};
  return unexpected(compatibility_mismatch(label, found, expected));
}

Expected<void> text_mismatch_unless(bool equal, std::string_view label, std::string_view found,
                                    std::string_view expected) {
  if (equal) return {};
  return unexpected(compatibility_mismatch(label, found, expected));
}

// Steps that need only the file system and the record; returns the file size.
Expected<uint64_t> check_file(const std::string& path, const ModelCompatibility* record,
                              const ModelSummary& summary) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes; on failure the errno text is
  // kept under a message naming the path.
  if (::stat(path.c_str(), &st) != 0) {
    return unexpected(Error("reading model metadata for " + path, Error(os_error_text(errno))));
  }
  if (!S_ISREG(st.st_mode)) return fail("model is not a regular file: " + path);
  const auto size = static_cast<uint64_t>(st.st_size);
  // Without a record only existence and file type are checked here.
  if (record) {
    PARVELIN_CHECK(text_mismatch_unless(summary.architecture == record->architecture,
                                        "compatibility architecture", summary.architecture,
                                        record->architecture));
    PARVELIN_CHECK(mismatch_unless(size == record->size, "model byte size", size, record->size));
  }
  return size;
}

// Filled by check_versions_and_shape and check_store_identity, then read by check_store and when
// the inspection is assembled.
struct HeaderFacts {
  uint32_t block_count = 0;
  uint32_t experts = 0;
  uint32_t experts_used = 0;
  std::string quant_profile;
  ExpectedStoreForm store_form;
};

// Of any integer kind that holds it, as the backends read it.
Expected<uint32_t> required_u32(const GgufFile& gguf, std::string_view prefix,
                                std::string_view name) {
  // For example prefix "foo" and name "block_count" give the key "foo.block_count"; an absent key
  // fails with "missing foo.block_count".
  const std::string key = prefixed(prefix, name);
  PARVELIN_TRY(value, read_u32(gguf, key));
  if (!value) return fail("missing " + key);
  return *value;
}

Expected<void> check_versions_and_shape(const GgufFile& gguf, const ModelCompatibility* record,
                                        const ModelSummary& summary, HeaderFacts& facts) {
  // With a record the version must equal the record's; without one, only version 3 is accepted.
  if (record) {
    PARVELIN_CHECK(mismatch_unless(gguf.version == record->gguf_version, "GGUF version",
                                   gguf.version, record->gguf_version));
  } else if (gguf.version != 3) {
    return fail("GGUF version mismatch: found " + std::to_string(gguf.version) + ", expected 3");
  }
  // A missing architecture becomes "<missing>" so the mismatch message still shows what was found.
  const std::string architecture = gguf.get_str("general.architecture").value_or("<missing>");
  PARVELIN_CHECK(text_mismatch_unless(architecture == summary.architecture, "model architecture",
                                      architecture, summary.architecture));
  const std::string_view p = summary.metadata_prefix;
  PARVELIN_TRY(blocks, required_u32(gguf, p, "block_count"));
  PARVELIN_TRY(experts, required_u32(gguf, p, "expert_count"));
  PARVELIN_TRY(used, required_u32(gguf, p, "expert_used_count"));
  facts.block_count = blocks;
  facts.experts = experts;
  facts.experts_used = used;
  if (record) {
    PARVELIN_TRY(stated_embedding, read_u32(gguf, prefixed(p, "embedding_length")));
    // An absent embedding length reads as 0 and so matches only a record that also holds 0; the
    // pack version below works the same way.
    const uint32_t embedding = stated_embedding.value_or(0);
    const uint32_t pack = gguf.product_u32("pack.version").value_or(0);
    PARVELIN_CHECK(
        mismatch_unless(blocks == record->block_count, "block count", blocks, record->block_count));
    PARVELIN_CHECK(
        mismatch_unless(experts == record->experts, "expert count", experts, record->experts));
    PARVELIN_CHECK(mismatch_unless(used == record->experts_used, "used-expert count", used,
                                   record->experts_used));
    PARVELIN_CHECK(mismatch_unless(embedding == record->embedding_length, "embedding length",
                                   embedding, record->embedding_length));
    PARVELIN_CHECK(
        mismatch_unless(pack == record->pack_version, "pack version", pack, record->pack_version));
  } else if (!gguf.product_u32("pack.version")) {
    // Without a record the pack version only has to be present; its value is not compared.
    return fail("missing parvelin.pack.version");
  }
  return {};
}

Expected<void> check_store_identity(const GgufFile& gguf, const ModelCompatibility* record,
                                    const ModelSummary& summary, HeaderFacts& facts) {
  // The quant profile is required even without a record, because it picks the expected store form.
  auto quant = gguf.product_str("expert_store.quant_profile");
  if (!quant) return fail("missing quant profile");
  if (record) {
    PARVELIN_CHECK(text_mismatch_unless(*quant == record->quant_profile, "quant profile", *quant,
                                        record->quant_profile));
  }
  facts.quant_profile = *quant;
  // The architecture was found equal to the summary's in the shape checks.
  facts.store_form = expected_store_form(summary.architecture, *quant);
  // The stored format must equal the form chosen from architecture and profile, and this is
  // checked even without a record.
  const std::string format = gguf.product_str("expert_store.format").value_or("<missing>");
  return text_mismatch_unless(format == facts.store_form.format, "expert store format", format,
                              facts.store_form.format);
}

Expected<void> check_tokenizer(const GgufFile& gguf, const ModelCompatibility* record,
                               const ModelSummary& summary) {
  const auto* tokens_value = gguf.get("tokenizer.ggml.tokens");
  // The key must hold a string array; any other value kind counts as missing.
  const auto* tokens = tokens_value ? std::get_if<StringArray>(tokens_value) : nullptr;
  if (tokens == nullptr) return fail("missing tokenizer.ggml.tokens");
  if (record) {
    PARVELIN_CHECK(mismatch_unless(tokens->size() == record->tokenizer_tokens, "tokenizer size",
                                   tokens->size(), record->tokenizer_tokens));
  }
  // A hash set gives each special-token lookup constant average time; duplicate token texts
  // collapse, which does not affect a membership test.
  const std::unordered_set<std::string_view> texts(tokens->begin(), tokens->end());
  for (std::string_view special : summary.special_tokens) {
    if (!texts.contains(special)) {
      return fail("tokenizer is missing required special token " + debug_quote(special));
    }
  }
  // Token types are checked only for presence, not for length or content.
  if (gguf.get("tokenizer.ggml.token_type") == nullptr) {
    return fail("tokenizer metadata is incomplete: missing tokenizer.ggml.token_type");
  }
  // The ids of any integer kind that holds them, as the tokenizer reads them.
  for (const char* key : {"tokenizer.ggml.bos_token_id", "tokenizer.ggml.eos_token_id"}) {
    PARVELIN_TRY(id, read_u32(gguf, key));
    if (!id) return fail(std::string("tokenizer metadata is incomplete: missing ") + key);
  }
  return {};
}

Expected<void> check_layer_count(uint32_t rows, const ModelCompatibility* record,
                                 const ModelSummary& summary, uint32_t blocks) {
  if (record) {
    return mismatch_unless(rows == record->moe_layers, "expert slab layer count", rows,
                           record->moe_layers);
  }
  // Without a record there must be at least one row and no more rows than blocks.
  if (rows < 1 || rows > blocks) {
    return fail("expert slab layer count mismatch: found " + std::to_string(rows) + ", model has " +
                std::to_string(blocks) + " blocks");
  }
  // One row fewer than the non-dense blocks is accepted: the last block may carry no experts.
  const uint32_t dense = summary.leading_dense_layers;
  // Example: 61 blocks with 3 leading dense blocks give moe_blocks 58 and least 57, so 57 or 58
  // rows pass; more dense blocks than blocks gives 0.
  const uint32_t moe_blocks = dense > blocks ? 0 : blocks - dense;
  const uint32_t least = moe_blocks == 0 ? 0 : moe_blocks - 1;
  if (rows < least || rows > moe_blocks) {
    return fail("expert slab layer count mismatch: found " + std::to_string(rows) + ", expected " +
                std::to_string(least) + "..=" + std::to_string(moe_blocks));
  }
  return {};
}

// Checks the store header; returns the experts' type name.
Expected<std::string> check_store(const SlabHeader& header, const ModelCompatibility* record,
                                  const ModelSummary& summary, const HeaderFacts& facts) {
  if (record) {
    PARVELIN_CHECK(mismatch_unless(header.version == record->slab_version, "expert slab version",
                                   header.version, record->slab_version));
  }
  // Both versions must hold: the record's, and the one the runtime's store form expects.
  PARVELIN_CHECK(mismatch_unless(header.version == facts.store_form.slab_version,
                                 "runtime expert slab version", header.version,
                                 facts.store_form.slab_version));
  PARVELIN_CHECK(mismatch_unless(header.alignment == kSlabAlignment, "expert slab alignment",
                                 header.alignment, kSlabAlignment));
  PARVELIN_CHECK(check_layer_count(header.row_count, record, summary, facts.block_count));
  // With a record the header is compared with the record's expert count; otherwise with the count
  // read from the GGUF metadata.
  const uint32_t experts = record ? record->experts : facts.experts;
  PARVELIN_CHECK(mismatch_unless(header.n_experts == experts, "expert slab expert count",
                                 header.n_experts, experts));
  // An unknown dtype code fails before any name comparison.
  auto type = ggml_type_from_id(header.quant_type);
  if (!type) return fail("unknown expert dtype code " + std::to_string(header.quant_type));
  std::string name(ggml_type_name(*type));
  if (record) {
    PARVELIN_CHECK(text_mismatch_unless(name == record->expert_dtype, "expert dtype", name,
                                        record->expert_dtype));
  }
  return name;
}

Expected<std::optional<std::string>> check_digest(const std::string& path,
                                                  const ModelCompatibility* record,
                                                  const ModelSummary& summary, bool verify) {
  // Without verification no bytes are read, and the inspection carries no digest.
  if (!verify) return std::optional<std::string>();
  // Verification needs a recorded digest to compare with, so without a record it fails before
  // hashing.
  if (!record) {
    return fail("--verify-model-sha256 requires a compatibility record for " +
                std::string(summary.display_name));
  }
  PARVELIN_TRY(digest, file_sha256(path));
  PARVELIN_CHECK(
      text_mismatch_unless(digest == record->sha256, "model SHA-256", digest, record->sha256));
  return std::optional<std::string>(std::move(digest));
}

}  // namespace

// The shared text of every mismatch: "<label> mismatch: found <found>, expected <expected>".
Error compatibility_mismatch(std::string_view label, std::string_view found,
                             std::string_view expected) {
  return Error(std::string(label) + " mismatch: found " + std::string(found) + ", expected " +
               std::string(expected));
}

// The numeric form prints both values in decimal through the text form.
Error compatibility_mismatch(std::string_view label, uint64_t found, uint64_t expected) {
  return compatibility_mismatch(label, std::to_string(found), std::to_string(expected));
}

Expected<ModelInspection> check_model_compatibility(const std::string& model_path,
                                                    const ModelCompatibility* record,
                                                    const ModelSummary& summary,
                                                    bool verify_sha256) {
  PARVELIN_TRY(file_size, check_file(model_path, record, summary));
  HeaderFacts facts;
  uint32_t gguf_version = 0;
  {
    // The parsed header lives only in this scope and is destroyed before the store is opened, so
    // gguf_version is copied out first.
    PARVELIN_TRY(gguf, parse_model_gguf_for_check(model_path));
    gguf_version = gguf.version;
    PARVELIN_CHECK(check_versions_and_shape(gguf, record, summary, facts));
    PARVELIN_CHECK(check_store_identity(gguf, record, summary, facts));
    PARVELIN_CHECK(check_tokenizer(gguf, record, summary));
  }
  // The store is opened only after every header check has passed.
  PARVELIN_TRY(store, open_model_store_for_check(model_path));
  PARVELIN_TRY(dtype, check_store(store.header, record, summary, facts));
  // Hashing reads the whole file and runs last, so a file that fails any earlier check is never
  // hashed.
  PARVELIN_TRY(digest, check_digest(model_path, record, summary, verify_sha256));
  ModelInspection out;
  // Without a record the id is the summary's display name and the template source is
  // "bundled-<display name>-v1".
  out.model_id = record ? record->model_id : std::string(summary.display_name);
  out.path = model_path;
  out.expert_dtype = std::move(dtype);
  out.quant_profile = std::move(facts.quant_profile);
  out.template_source =
      record ? record->template_source : "bundled-" + std::string(summary.display_name) + "-v1";
  out.sha256 = std::move(digest);
  out.file_size = file_size;
  out.gguf_version = gguf_version;
  out.slab_version = store.header.version;
  out.block_count = facts.block_count;
  // moe_layers is the store's row count, which may be one fewer than the non-dense blocks.
  out.moe_layers = store.header.row_count;
  out.experts = facts.experts;
  out.experts_used = facts.experts_used;
  return out;
}

Expected<ExpertStore> open_model_store_for_check(const std::string& path) {
  return open_expert_store_mapped(path);
}

Expected<std::string> file_sha256(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of processes started through exec.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return unexpected(Error("opening " + path, Error(os_error_text(errno))));
  settings::Sha256 hash;
  auto buffer = std::make_unique<uint8_t[]>(kDigestBufferBytes);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.get(), kDigestBufferBytes);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than treated as a failure.
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // End of file; an empty file yields the digest of no bytes.
    if (n == 0) break;
    hash.update(std::span<const uint8_t>(buffer.get(), static_cast<size_t>(n)));
  }
  return hash.finish_hex();
}

}  // namespace parvelin::launch
