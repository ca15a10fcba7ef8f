#include "server/inspection_report.h"

#include <ostream>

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
  return launch::validate_frequency_profile(*path, shape, expected);
}

}  // namespace parvelin::server
