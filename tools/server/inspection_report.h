// What --inspect-model prints, and the frequency-profile step of the preflight that sits beside
// the compatibility check.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>

#include "common/error.h"
#include "engine/backend.h"
#include "launch/compatibility_check.h"
#include "launch/compatibility_record.h"

namespace parvelin::server {

// Six lines, seven when the digest was verified.
void print_inspection_report(const launch::ModelInspection& inspection, std::ostream& out);

// Checks the profile the backend names against the model before anything loads: the counts come
// from the record when there is one, else from the inspection. No profile path: nothing to do.
Expected<void> validate_frequency_profile_step(const std::optional<std::filesystem::path>& path,
                                               const launch::ModelCompatibility* record,
                                               const launch::ModelInspection& inspection,
                                               const BackendDescriptor& descriptor,
                                               const GgufIdentity& identity);

}  // namespace parvelin::server
