// Writes a tiny "deepseek4" test image to the path given, for running the numeric reference by
// hand: write_ds4_tiny_image <q4k|mxfp4> <path>
#include <cstdio>
#include <cstring>

#include "support/ds4_image.h"

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "q4k") != 0 && std::strcmp(argv[1], "mxfp4") != 0)) {
    std::fprintf(stderr, "usage: %s <q4k|mxfp4> <image path>\n", argv[0]);
    return 2;
  }
  parvelin::testing::Ds4TinyShape shape;
  if (std::strcmp(argv[1], "mxfp4") == 0) shape.expert_format = parvelin::testing::Ds4Experts::Mxfp4;
  parvelin::testing::ds4_image_plan(shape).write(argv[2]);
  return 0;
}
