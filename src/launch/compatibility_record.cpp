/*
 * Reads a model compatibility record from the runtime-assets directory. The path is built from the
 * display name, and the file is read as UTF-8 and parsed by the strict TOML reader into
 * ModelCompatibility. The record is then accepted only at version 1 with a model_id equal to the
 * display name. load_compatibility_record treats a missing file as no record, while
 * require_compatibility_record turns that absence into a failure; any other read or parse failure
 * is wrapped with the file's path.
 */
#include "launch/compatibility_record.h"

#include <cerrno>

#include "launch/text_file.h"

namespace parvelin::launch {

// Each entry binds a key to a member of r and its reader; read_toml_record fills r in place, so r
// is returned only after every bound key has been read without error.
TomlResult<ModelCompatibility> parse_compatibility_toml(std::string_view text) {
  auto document = parse_toml_document(text);
  if (!document) return unexpected(std::move(document).error());
  ModelCompatibility r;
  const TomlField fields[] = {
      {"version", true, into(r.version, read_toml_u32)},
      {"model_id", true, into(r.model_id, read_toml_string)},
      {"filename", true, into(r.filename, read_toml_string)},
      {"size", true, into(r.size, read_toml_u64)},
      {"sha256", true, into(r.sha256, read_toml_string)},
      {"architecture", true, into(r.architecture, read_toml_string)},
      {"gguf_version", true, into(r.gguf_version, read_toml_u32)},
      {"block_count", true, into(r.block_count, read_toml_u32)},
      {"moe_layers", true, into(r.moe_layers, read_toml_u32)},
      {"experts", true, into(r.experts, read_toml_u32)},
      {"experts_used", true, into(r.experts_used, read_toml_u32)},
      {"embedding_length", true, into(r.embedding_length, read_toml_u32)},
      {"pack_version", true, into(r.pack_version, read_toml_u32)},
      {"slab_version", true, into(r.slab_version, read_toml_u32)},
      {"quant_profile", true, into(r.quant_profile, read_toml_string)},
      {"expert_dtype", true, into(r.expert_dtype, read_toml_string)},
      {"tokenizer_tokens", true, into(r.tokenizer_tokens, read_toml_usize)},
      {"template_source", true, into(r.template_source, read_toml_string)},
      {"minimum_memory_mb", true, into(r.minimum_memory_mb, read_toml_u64)},
  };
  auto read = read_toml_record(*document, fields);
  if (!read) return unexpected(std::move(read).error());
  return r;
}

std::filesystem::path compatibility_record_path(const std::filesystem::path& assets_dir,
                                                std::string_view display_name) {
  return assets_dir / "models" / (std::string(display_name) + ".toml");
}

Expected<std::optional<ModelCompatibility>> load_compatibility_record(
    const std::filesystem::path& assets_dir, std::string_view display_name) {
  const std::filesystem::path path = compatibility_record_path(assets_dir, display_name);
  auto text = read_utf8_file(path);
  if (!text) {
    // Only ENOENT counts as absence; any other OS error, such as a permission failure, is reported
    // with the path.
    if (text.error().os_error == ENOENT) return std::optional<ModelCompatibility>();
    return unexpected(Error("reading " + path.string(), Error(text.error().text)));
  }
  auto record = parse_compatibility_toml(*text);
  if (!record) {
    // The parse error is rendered against the file's text before being wrapped with the path.
    return unexpected(
        Error("parsing " + path.string(), toml_error_with_source(record.error(), *text)));
  }
  // A record that parses but names another model is rejected; e.g. models/X.toml holding model_id
  // = "Y" fails here, as does any version other than 1.
  if (record->version != 1 || record->model_id != display_name) {
    return fail("unsupported model compatibility record");
  }
  return std::optional<ModelCompatibility>(std::move(record).value());
}

Expected<ModelCompatibility> require_compatibility_record(const std::filesystem::path& assets_dir,
                                                          std::string_view display_name) {
  auto record = load_compatibility_record(assets_dir, display_name);
  if (!record) return unexpected(std::move(record).error());
  // Absence, which load_compatibility_record returns as success, becomes an error naming the
  // display name.
  if (!record->has_value()) {
    return fail("missing model compatibility record for " + std::string(display_name));
  }
  return std::move(**record);
}

}  // namespace parvelin::launch
