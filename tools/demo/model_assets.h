// The runtime-asset directory a program started on a synthetic image looks for: the backend's
// asset profile with the shipped presets and, when the backend asks for them, a frequency profile
// and a compatibility record that fit the image. Used by the demo writer and by the tests that run the programs.
#pragma once

#include <filesystem>

#include "common/error.h"
#include "engine/backend_registry.h"

namespace parvelin::demo {

// Writes <root>/<asset profile>/ for the image as `registry` resolves it and returns that
// directory; PARVELIN_DATA_DIR=<root> then points a program at it. The frequency profile ranks
// every expert of every expert-store row by expert id (random weights have no better ranking).
Expected<std::filesystem::path> write_model_assets(const std::filesystem::path& image,
                                                   BackendRegistry registry,
                                                   const std::filesystem::path& root);

}  // namespace parvelin::demo
