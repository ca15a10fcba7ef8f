// Writes the demo model the main job serves when no model is named: a small GLM-5.2 image whose
// shape comes from its metadata and whose weights are random (so its replies are noise), and the
// runtime assets the server needs for it.
//
//   parvelin-demo-image <directory>
//   parvelin-demo-image -h | --help
//
// Leaves <directory>/glm52-demo.gguf and <directory>/assets/; prints the image's path. Start a
// program on the image with PARVELIN_DATA_DIR=<directory>/assets.
#include <exception>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "backends/registry.h"
#include "common/error_report.h"
#include "demo/model_assets.h"
#include "synth/glm_image.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage = "usage: parvelin-demo-image <directory>\n";

}  // namespace

int main(int argc, char** argv) {
  const std::string_view argument = argc == 2 ? argv[1] : "";
  if (argument == "-h" || argument == "--help") {
    std::cout << kUsage
              << "Writes <directory>/glm52-demo.gguf (random weights) and its runtime assets under "
                 "<directory>/assets, and prints the image's path.\n";
    return 0;
  }
  // An option this program does not know is refused rather than taken for a directory name.
  if (argc != 2 || argument.starts_with('-')) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    const fs::path directory = argv[1];
    fs::create_directories(directory);
    const fs::path image = directory / "glm52-demo.gguf";
    parvelin::synth::glm_image_plan().write(image.string());
    auto assets =
        parvelin::demo::write_model_assets(image, parvelin::backend_registry(), directory / "assets");
    if (!assets) {
      std::cerr << parvelin::error_report_text(assets.error());
      return 1;
    }
    std::cout << image.string() << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}
