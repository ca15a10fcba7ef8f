// A test suite whose tests share one narrow decode image (kQwenDecodeTestShape, seed 4), written
// once per suite into a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/qwen_test_image.h"
#include "support/temp_dir.h"

namespace parvelin::qwen35moe::testing {

class DecodeImageSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new parvelin::testing::TempDir();
    image_ = parvelin::testing::write_qwen_test_image(dir_->path().string(),
                                                      parvelin::testing::kQwenDecodeTestShape, 4);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static inline parvelin::testing::TempDir* dir_ = nullptr;
  static inline std::string image_;
};

}  // namespace parvelin::qwen35moe::testing
