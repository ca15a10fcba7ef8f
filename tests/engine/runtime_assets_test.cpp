#include "engine/runtime_assets.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace parvelin {
namespace {
namespace fs = std::filesystem;

constexpr const char* kProfile = "qwen35moe-rocmfp4-runtime-v1";

class RuntimeAssets : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("parvelin-assets-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    unsetenv(kDataDirVariable);
    fs::remove_all(root_);
  }
  fs::path make_assets(const fs::path& dir) {
    fs::create_directories(dir / "presets");
    return dir;
  }
  fs::path root_;
};

TEST_F(RuntimeAssets, CandidatesUnderDataDirCompareWholeComponents) {
  EXPECT_EQ(asset_dir_candidates("/data/" + std::string(kProfile), kProfile),
            std::vector<fs::path>{"/data/" + std::string(kProfile)});
  EXPECT_EQ(asset_dir_candidates("/data", kProfile),
            (std::vector<fs::path>{fs::path("/data") / kProfile, "/data"}));
  // A name that merely ends with the profile text is not the profile's directory.
  fs::path lookalike = "/data/x" + std::string(kProfile);
  EXPECT_EQ(asset_dir_candidates(lookalike, kProfile),
            (std::vector<fs::path>{lookalike / kProfile, lookalike}));
}

TEST_F(RuntimeAssets, ExecutableCandidatesKeepTheParentReference) {
  auto candidates = exe_relative_asset_candidates("/usr/local/bin/parvelin-server", kProfile);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0], fs::path("/usr/local/bin/../share/parvelin") / kProfile);
  EXPECT_EQ(candidates[1], fs::path("/usr/local/bin/../share/parvelin"));
}

TEST_F(RuntimeAssets, PresetsMustBeADirectory) {
  fs::create_directories(root_ / "a");
  std::ofstream(root_ / "a" / "presets") << "not a directory";
  make_assets(root_ / "b");
  EXPECT_EQ(first_dir_with_presets({root_ / "a", root_ / "b"}), root_ / "b");
  EXPECT_EQ(first_dir_with_presets({root_ / "a"}), std::nullopt);
}

TEST_F(RuntimeAssets, DataDirVariableWinsAndIsTheOnlyPlaceTried) {
  make_assets(root_ / kProfile);
  setenv(kDataDirVariable, root_.c_str(), 1);
  auto found = locate_runtime_assets(kProfile);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, root_ / kProfile);

  fs::path empty = root_ / "empty";
  fs::create_directories(empty);
  setenv(kDataDirVariable, empty.c_str(), 1);
  auto missing = locate_runtime_assets(kProfile);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "PARVELIN_DATA_DIR=" + empty.string() +
                                 " does not contain assets for backend profile " + kProfile);
}

TEST_F(RuntimeAssets, UnknownProfileWithoutVariableNamesTheVariable) {
  unsetenv(kDataDirVariable);
  auto missing = locate_runtime_assets("no-such-profile");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "unable to locate runtime assets for backend profile no-such-profile; set "
            "PARVELIN_DATA_DIR");
}

}  // namespace
}  // namespace parvelin
