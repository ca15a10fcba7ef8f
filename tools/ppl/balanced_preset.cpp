#include "ppl/balanced_preset.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "launch/strict_toml.h"
#include "launch/text_file.h"

namespace parvelin::ppl {
namespace {

struct Entry {
  std::string key;
  const toml::node* node;
};

// toml++ keeps a table sorted by key; the walk goes in document order so that the first bad
// entry of the file is the one reported.
std::vector<Entry> entries_in_document_order(const toml::table& table) {
  std::vector<Entry> entries;
  for (const auto& [key, node] : table) entries.push_back({std::string(key.str()), &node});
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    auto pa = a.node->source().begin, pb = b.node->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return entries;
}

Error parse_failure(const std::string& path_text, std::string cause) {
  return Error("parsing balanced preset " + path_text, Error(std::move(cause)));
}

}  // namespace

Expected<ResourcePreset> parse_balanced_preset(std::string_view text,
                                               const std::string& path_text) {
  auto document = launch::parse_toml_document(text);
  if (!document)
    return unexpected(parse_failure(path_text, launch::toml_error_text(document.error())));
  std::optional<uint64_t> cache_mb, cache_reserve_mb;
  for (const auto& entry : entries_in_document_order(*document)) {
    std::optional<uint64_t>* slot = entry.key == "cache_mb"           ? &cache_mb
                                    : entry.key == "cache_reserve_mb" ? &cache_reserve_mb
                                                                      : nullptr;
    if (!slot) continue;
    auto value = launch::read_toml_u64(*entry.node);
    if (!value) {
      return unexpected(parse_failure(
          path_text, launch::toml_error_text(value.error()) + " for key `" + entry.key + "`"));
    }
    *slot = *value;
  }
  if (!cache_mb) return unexpected(parse_failure(path_text, "missing field `cache_mb`"));
  if (!cache_reserve_mb) {
    return unexpected(parse_failure(path_text, "missing field `cache_reserve_mb`"));
  }
  return ResourcePreset{*cache_mb, *cache_reserve_mb};
}

Expected<ResourcePreset> load_balanced_preset(const std::filesystem::path& assets_dir) {
  std::filesystem::path path = assets_dir / "presets/balanced.toml";
  std::string path_text = path.string();
  auto text = launch::read_utf8_file(path);
  if (!text) {
    return unexpected(Error("reading balanced preset " + path_text, Error(text.error().text)));
  }
  return parse_balanced_preset(*text, path_text);
}

}  // namespace parvelin::ppl
