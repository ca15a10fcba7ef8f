#include "demo/compatibility_record_file.h"

#include <toml++/toml.h>

#include <fstream>
#include <system_error>

#include "common/try.h"
#include "launch/compatibility_check.h"
#include "launch/compatibility_record.h"
#include "launch/model_summary.h"
#include "launch/preflight_files.h"
#include "storage/gguf_file.h"
#include "storage/metadata_read.h"

namespace parvelin::demo {
namespace fs = std::filesystem;

namespace {

// The host-memory recommendation of a tiny image: no host is below it.
constexpr int64_t kMinimumMemoryMb = 1;

int64_t toml_int(uint64_t value) { return static_cast<int64_t>(value); }

}  // namespace

Expected<void> write_compatibility_record(const fs::path& image,
                                          const BackendDescriptor& descriptor,
                                          const fs::path& assets) {
  PARVELIN_TRY(family, model::model_family_by_name(descriptor.model_family));
  const launch::ModelSummary summary = launch::describe_model(*family, descriptor);
  // Without a record the check still proves the image is one this backend runs.
  PARVELIN_TRY(inspection, launch::check_model_compatibility(image.string(), nullptr, summary,
                                                              /*verify_sha256=*/false));
  PARVELIN_TRY(gguf, launch::parse_model_gguf_for_check(image.string()));
  const auto* tokens_value = gguf.get("tokenizer.ggml.tokens");
  const auto* tokens = tokens_value ? std::get_if<StringArray>(tokens_value) : nullptr;
  if (tokens == nullptr) return fail("missing tokenizer.ggml.tokens");
  const std::string prefix(summary.metadata_prefix);
  PARVELIN_TRY(stated_embedding, read_u32(gguf, prefix + ".embedding_length"));
  const uint32_t embedding = stated_embedding.value_or(0);
  const uint32_t pack = gguf.product_u32("pack.version").value_or(0);
  PARVELIN_TRY(digest, launch::file_sha256(image.string()));

  const toml::table record{
      {"version", 1},
      {"model_id", std::string(descriptor.display_name)},
      {"filename", image.filename().string()},
      {"size", toml_int(inspection.file_size)},
      {"sha256", digest},
      {"architecture", std::string(descriptor.architecture)},
      {"gguf_version", toml_int(inspection.gguf_version)},
      {"block_count", toml_int(inspection.block_count)},
      {"moe_layers", toml_int(inspection.moe_layers)},
      {"experts", toml_int(inspection.experts)},
      {"experts_used", toml_int(inspection.experts_used)},
      {"embedding_length", toml_int(embedding)},
      {"pack_version", toml_int(pack)},
      {"slab_version", toml_int(inspection.slab_version)},
      {"quant_profile", inspection.quant_profile},
      {"expert_dtype", inspection.expert_dtype},
      {"tokenizer_tokens", toml_int(tokens->size())},
      {"template_source", inspection.template_source},
      {"minimum_memory_mb", kMinimumMemoryMb},
  };
  const fs::path path = launch::compatibility_record_path(assets, descriptor.display_name);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("creating " + path.parent_path().string() + ": " + ec.message());
  std::ofstream out(path, std::ios::trunc);
  out << record << "\n";
  out.close();
  if (!out) return fail("writing " + path.string());
  return {};
}

}  // namespace parvelin::demo
