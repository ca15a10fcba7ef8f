// Writes the tiny image of every family, with its runtime assets, for the figures script:
//   e2e-write-tiny-models <directory>
// One line per image on standard output: label, image, PARVELIN_DATA_DIR, "test" when the image
// runs through e2e-qwen-programs (else "shipping"), expert-store rows, experts per row and the
// bytes of one expert. Besides the test images it writes "glm52-x20": the GLM image with 20
// experts, so that a cache of five slots per row holds exactly a quarter of them (five is the
// least a row gets with four experts used).
#include <cstdio>
#include <exception>

#include "e2e/tiny_models.h"
#include "storage/expert_store.h"
#include "support/glm_image.h"

namespace fs = std::filesystem;
using namespace parvelin;

namespace {

void print(const std::string& label, const fs::path& image, const fs::path& data_dir,
           bool test_programs) {
  auto store = open_expert_store_mapped(image.string());
  if (!store) throw std::runtime_error(store.error().message());
  std::printf("%s %s %s %s %zu %u %llu\n", label.c_str(), image.c_str(), data_dir.c_str(),
              test_programs ? "test" : "shipping", store->rows.size(), store->header.n_experts,
              static_cast<unsigned long long>(store->effective_stride(store->rows.at(0))));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: e2e-write-tiny-models <directory>\n");
    return 2;
  }
  try {
    const fs::path dir = argv[1];
    for (const std::string& name : testing::tiny_model_names()) {
      const testing::TinyModel m = testing::write_tiny_model(name, dir / name);
      print(m.name, m.image, m.data_dir, m.test_programs);
    }
    testing::GlmTinyShape shape;
    shape.experts = 20;
    const fs::path wide = dir / "glm52-x20";
    fs::create_directories(wide);
    const fs::path image = testing::glm_image_plan(shape).write((wide / "glm52-x20.gguf").string());
    print("glm52-x20", image, testing::write_model_assets_for(image, wide / "assets"), false);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
}
