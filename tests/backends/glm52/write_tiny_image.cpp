// Writes the tiny "glm-dsa" test image to the path given, for running the numeric reference by
// hand: write_glm_tiny_image <path>
#include <cstdio>

#include "support/glm_image.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <image path>\n", argv[0]);
    return 2;
  }
  parvelin::testing::glm_image_plan().write(argv[1]);
  return 0;
}
