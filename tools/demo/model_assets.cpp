#include "demo/model_assets.h"

#include <numeric>
#include <system_error>
#include <vector>

#include "demo/compatibility_record_file.h"
#include "engine/open_model.h"
#include "engine/runtime_assets.h"
#include "storage/expert_store.h"
#include "synth/frequency_profile_file.h"

namespace parvelin::demo {
namespace fs = std::filesystem;

namespace {

// The shipped presets, copied so that the directory stands alone.
Expected<void> copy_presets(const std::string& asset_profile, const fs::path& to) {
  auto shipped = locate_runtime_assets(asset_profile);
  if (!shipped) return fail(shipped.error());
  std::error_code ec;
  fs::create_directories(to / "presets", ec);
  for (const auto& entry : fs::directory_iterator(*shipped / "presets", ec)) {
    fs::copy_file(entry.path(), to / "presets" / entry.path().filename(),
                  fs::copy_options::overwrite_existing, ec);
    if (ec) break;
  }
  if (ec) return fail("copying the presets of " + asset_profile + ": " + ec.message());
  return {};
}

}  // namespace

Expected<fs::path> write_model_assets(const fs::path& image, BackendRegistry registry,
                                      const fs::path& root) {
  auto resolved = select_model_backend(registry, image);
  if (!resolved) return unexpected(std::move(resolved).error());
  const BackendDescriptor& d = resolved->selection.descriptor();
  const fs::path assets = root / d.asset_profile;
  if (auto copied = copy_presets(d.asset_profile, assets); !copied) {
    return unexpected(std::move(copied).error());
  }
  if (d.requires_compatibility_record) {
    if (auto recorded = write_compatibility_record(image, d, assets); !recorded) {
      return unexpected(std::move(recorded).error());
    }
  }
  if (!d.frequency_file) return assets;

  auto store = open_expert_store_mapped(image.string());
  if (!store) return unexpected(std::move(store).error());
  const auto rows = static_cast<uint32_t>(store->rows.size());
  std::vector<uint32_t> row_numbers(rows);
  std::iota(row_numbers.begin(), row_numbers.end(), 0u);
  const uint32_t experts = store->header.n_experts;
  const ArtifactIdentity identity{d.asset_profile, d.architecture, d.quantization_profile,
                                  resolved->selection.identity().fingerprint};
  try {
    synth::write_frequency_profile((assets / *d.frequency_file).string(), identity, rows, experts,
                                   synth::ranked_by_expert_id(row_numbers, experts));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return assets;
}

}  // namespace parvelin::demo
