// The compatibility record a backend that requires one reads at start-up, written for a synthetic
// image from the image's own inspection, so that the server accepts that one image and no other.
#pragma once

#include <filesystem>

#include "common/error.h"
#include "engine/backend.h"

namespace parvelin::demo {

// Writes <assets>/models/<display name>.toml for `image` as `descriptor` reads it.
Expected<void> write_compatibility_record(const std::filesystem::path& image,
                                          const BackendDescriptor& descriptor,
                                          const std::filesystem::path& assets);

}  // namespace parvelin::demo
