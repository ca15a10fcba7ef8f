/*
 * Opens a model image: select_model_backend fingerprints the image and resolves its registry
 * entry, then open_model turns that selection into a NativeEngine. open_model checks in order
 * (descriptor support, profile identity and mapping onto MoE rows, backend load, descriptor
 * equality, nonzero vocabulary, tokenizer size) and stops at the first failure, so the cache is
 * seeded only after every check passes. Backend errors pass on with their kind; the checks made
 * here fail untyped.
 */
#include "engine/open_model.h"

#include <algorithm>
#include <cstdio>

#include "common/format.h"
#include "settings/model_identity.h"
#include "storage/expert_store.h"
#include "storage/gguf_file.h"
#include "storage/mapped_file.h"

namespace parvelin {
namespace {

std::string debug_optional_u32(const std::optional<uint32_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

// Compares every field one by one, so a field added to BackendDescriptor must be added here too or
// it is not compared.
bool same_descriptor(const BackendDescriptor& a, const BackendDescriptor& b) {
  return a.backend_id == b.backend_id && a.model_family == b.model_family &&
         a.architecture == b.architecture && a.quantization_profile == b.quantization_profile &&
         a.gguf_versions == b.gguf_versions && a.pack_versions == b.pack_versions &&
         a.asset_profile == b.asset_profile && a.display_name == b.display_name &&
         a.frequency_file == b.frequency_file &&
         a.requires_compatibility_record == b.requires_compatibility_record;
}

// The profile must match this backend's asset profile and the image's architecture, quantization
// and fingerprint; an absent quantization profile is compared as empty text.
ArtifactIdentity expected_profile_identity(const BackendDescriptor& d, const GgufIdentity& id) {
  return ArtifactIdentity{d.asset_profile, id.architecture, id.quantization_profile.value_or(""),
                          id.fingerprint};
}

}  // namespace

Expected<ResolvedBackend> select_model_backend(BackendRegistry registry,
                                               const std::filesystem::path& model_path) {
  auto identity = settings::compute_model_fingerprint(model_path);
  // Fingerprint errors pass through unchanged; resolution errors, which are plain strings, go
  // through fail.
  if (!identity) return unexpected(std::move(identity).error());
  auto resolved = resolve_backend(registry, std::move(identity).value());
  if (!resolved) return fail(std::move(resolved).error());
  return std::move(resolved).value();
}

Expected<FrequencyProfile> map_profile_to_image_rows(const FrequencyProfile& profile,
                                                     const std::string& model_path) {
  std::vector<uint32_t> moe_layers;
  {
    // The mapping lives only in this block; only the copied layer numbers leave it.
    auto map = map_file_readonly(model_path, MapMessages::ExpertStore);
    if (!map) return unexpected(map.error());
    auto store = ExpertStore::parse(map->bytes());
    if (!store) return unexpected(store.error());
    for (const SlabRow& row : store->rows) moe_layers.push_back(row.logical_layer);
  }
  // Layers are handed over in ascending order whatever order the store lists them in; store layers
  // 7, 3, 5 are passed as 3, 5, 7.
  std::sort(moe_layers.begin(), moe_layers.end());
  auto mapped = profile.map_to_moe_rows(moe_layers);
  if (!mapped) return mapped;
  // A profile of 48 layers mapped to 40 rows prints "compacted 48 logical layers to 40 MoE rows";
  // equal counts print nothing.
  if (mapped->layer_count != profile.layer_count) {
    std::fprintf(stderr, "frequency profile: compacted %u logical layers to %u MoE rows\n",
                 profile.layer_count, mapped->layer_count);
  }
  return mapped;
}

Result<Tokenizer, std::string> load_tokenizer(const std::string& model_path) {
  auto file = [&]() -> Expected<GgufFile> {
    auto map = map_file_readonly(model_path, MapMessages::Gguf);
    if (!map) return unexpected(map.error());
    return GgufFile::parse(map->bytes());
  }();
  if (!file) {
    return unexpected("loading tokenizer metadata from " + model_path + ": " +
                      file.error().message());
  }
  auto tokenizer = Tokenizer::from_gguf(std::move(*file));
  if (!tokenizer) return unexpected(tokenizer.error().message);
  return std::move(*tokenizer);
}

EngineResult<NativeEngine> open_model(const std::string& model_path, BackendSelection selection,
                                      const LoadSettings& settings,
                                      const std::optional<FrequencyProfile>& profile,
                                      bool seed_without_profile) {
  // Copied rather than referenced, because selection is moved into the engine below.
  const GgufIdentity identity = selection.identity();
  const BackendDescriptor& descriptor = selection.descriptor();
  // The selection's identity is checked against its descriptor before anything loads; the message
  // lists every identity field so the mismatch can be read from it.
  if (!descriptor.supports(identity)) {
    return engine_fail("backend " + descriptor.backend_id + " cannot load architecture " +
                       identity.architecture + ", quantization " +
                       debug_optional(identity.quantization_profile) + ", GGUF v" +
                       std::to_string(identity.gguf_version) + ", pack " +
                       debug_optional_u32(identity.pack_version));
  }

  std::optional<FrequencyProfile> row_profile;
  // Profile checks and mapping run before the backend loads, so a wrong profile fails without a
  // load.
  if (profile) {
    if (auto checked = profile->check_identity(expected_profile_identity(descriptor, identity));
        !checked) {
      return engine_fail(checked.error().message());
    }
    auto mapped = map_profile_to_image_rows(*profile, model_path);
    if (!mapped) return engine_fail(mapped.error().message());
    row_profile = std::move(*mapped);
  }

  auto backend = selection.factory().load(model_path, settings);
  if (!backend) return unexpected(std::move(backend).error());
  const BackendDescriptor& session = (*backend)->descriptor();
  // The factory must return a session whose descriptor equals its own in every field.
  if (!same_descriptor(session, descriptor)) {
    return engine_fail("backend " + descriptor.backend_id + " returned a session for " +
                       session.backend_id);
  }
  uint64_t vocab = (*backend)->vocab_size();
  // Refused here because a tokenizer with no tokens would otherwise pass the size check below.
  if (vocab == 0) return engine_fail("backend reported an empty vocabulary");

  auto tokenizer = load_tokenizer(model_path);
  if (!tokenizer) return engine_fail(tokenizer.error());
  // Both sides must report the same size, e.g. 151936 and 151936; that agreed size is what the
  // engine keeps.
  if (tokenizer->vocab_size() != vocab) {
    return engine_fail("tokenizer vocabulary size " + std::to_string(tokenizer->vocab_size()) +
                       " does not match backend model size " + std::to_string(vocab));
  }

  NativeEngine engine(settings, std::move(selection), std::move(*tokenizer), std::move(*backend),
                      vocab);
  // With neither a profile nor the flag the cache stays unseeded; with only the flag the backend
  // seeds by its own rule.
  if (row_profile || seed_without_profile) {
    auto seeded = engine.seed_cache_from_profile(row_profile ? &*row_profile : nullptr);
    if (!seeded) return unexpected(std::move(seeded).error());
  }
  return engine;
}

}  // namespace parvelin
