#include "server/inspection_report.h"

#include <cstdlib>
#include <ostream>
#include <system_error>

#include "common/format.h"
#include "launch/profile_check.h"

namespace parvelin::server {

void print_inspection_report(const launch::ModelInspection& i, std::ostream& out) {
  out << "Model: " << i.model_id << "\n"
      << "Path: " << i.path << "\n"
      << "Size: " << fixed(static_cast<double>(i.file_size) / 1048576.0, 1) << " MiB\n"
      << "Format: GGUF v" << i.gguf_version << ", PARVELIN v1, expert slab v" << i.slab_version
      << ", " << i.quant_profile << "\n"
      << "Shape: " << i.block_count << " blocks, " << i.moe_layers << " MoE rows, "
      << i.experts_used << "/" << i.experts << " routed experts (" << i.expert_dtype << ")\n"
      << "Chat template: " << i.template_source << "\n";
  if (i.sha256) out << "SHA-256: " << *i.sha256 << "\n";
  out.flush();
}

namespace {

// The repository ships no profile (one carries the identity of the model it was measured on), so a
// missing file is the first thing a user of a real model meets: the cause says where the server
// looked and how to point it at a data directory that holds one.
Error missing_profile_error(const Error& read_error, const std::filesystem::path& path,
                            const BackendDescriptor& descriptor) {
  const std::string file = path.filename().string();
  const char* data_dir = std::getenv("PARVELIN_DATA_DIR");
  const std::string chosen_by = data_dir != nullptr
                                    ? "chosen by PARVELIN_DATA_DIR=" + std::string(data_dir)
                                    : "PARVELIN_DATA_DIR is not set";
  return Error(read_error.message(),
               Error("no frequency profile " + file + " in the runtime-assets directory " +
                     path.parent_path().string() + " (" + chosen_by +
                     "); put there a profile measured on this model, or set PARVELIN_DATA_DIR to "
                     "a data directory that holds " +
                     descriptor.asset_profile + "/" + file));
}

}  // namespace

Expected<void> validate_frequency_profile_step(const std::optional<std::filesystem::path>& path,
                                               const launch::ModelCompatibility* record,
                                               const launch::ModelInspection& inspection,
                                               const BackendDescriptor& descriptor,
                                               const GgufIdentity& identity) {
  if (!path) return {};
  const launch::ProfileShape shape =
      record ? launch::ProfileShape{record->moe_layers, record->block_count, record->experts}
             : launch::ProfileShape{inspection.moe_layers, inspection.block_count,
                                    inspection.experts};
  const ArtifactIdentity expected{descriptor.asset_profile, descriptor.architecture,
                                  descriptor.quantization_profile, identity.fingerprint};
  auto checked = launch::validate_frequency_profile(*path, shape, expected);
  std::error_code ec;
  if (!checked && !std::filesystem::exists(*path, ec)) {
    return unexpected(missing_profile_error(checked.error(), *path, descriptor));
  }
  return checked;
}

}  // namespace parvelin::server
