/*
 * Tests how the model image path is chosen from the three command-line sources. An explicit
 * `--model` wins over `--gguf`, and either one is returned without touching the model directory.
 * With only a directory, its listing must hold exactly one entry with the `.parvelin.gguf` suffix.
 * The local wrapper unpacks the `Args` struct into the three optional paths that the real function
 * takes.
 */
#include "launch/model_discovery.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace parvelin::launch {
namespace {

namespace fs = std::filesystem;
using parvelin::testing::TempDir;

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// The three path options a program's command line may give.
struct Args {
  // Each option may be absent; all three absent is the "required" error case.
  std::optional<fs::path> model, gguf, model_dir;
};

Expected<fs::path> resolve_model_path(const Args& args) {
  return launch::resolve_model_path(args.model, args.gguf, args.model_dir);
}

Args with_dir(const fs::path& dir) {
  Args args;
  args.model_dir = dir;
  return args;
}

// The directory is a path that does not exist, which shows an explicit path returns before any
// listing. An empty path is returned as given and is not treated as absent.
TEST(ModelPathDiscovery, ExplicitPathsWinWithoutListingTheDirectory) {
  const fs::path missing = "/nonexistent/models";
  struct Case {
    std::optional<fs::path> model, gguf;
    fs::path expected;
  };
  const Case cases[] = {
      {fs::path("a.parvelin.gguf"), fs::path("b.gguf"), "a.parvelin.gguf"},
      {std::nullopt, fs::path("b.gguf"), "b.gguf"},
      {fs::path(""), std::nullopt, ""},  // taken as given; the catalog step reports it
  };
  for (const auto& c : cases) {
    Args args = with_dir(missing);
    args.model = c.model;
    args.gguf = c.gguf;
    auto path = resolve_model_path(args);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, c.expected);
  }
}

TEST(ModelPathDiscovery, NoSourceAtAllAsksForModel) {
  auto path = resolve_model_path(Args{});
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "--model PATH is required");
}

// The suffix match is case-sensitive, so `b.PARVELIN.GGUF` is not a second image. A subdirectory
// with the suffix counts as an image. A bare `.parvelin.gguf` also qualifies. In the last case the
// first name is passed over without an error, so `good.parvelin.gguf` is the only image.
TEST(ModelPathDiscovery, DirectoryContentsDecideTheOutcome) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::optional<std::string> expected;  // the one image, or none for a failure
    std::string error;                    // message with "{}" standing for the directory
  };
  const Case cases[] = {
      {{"a.parvelin.gguf", "b.PARVELIN.GGUF"}, {}, "a.parvelin.gguf", ""},
      {{"a.parvelin.gguf", "b.parvelin.gguf"},
       {},
       std::nullopt,
       "multiple .parvelin.gguf images in {}; pass --model"},
      {{"model.gguf", "parvelin.gguf"}, {}, std::nullopt, "no .parvelin.gguf found in {}"},
      {{}, {}, std::nullopt, "no .parvelin.gguf found in {}"},
      {{"notes.txt"}, {"x.parvelin.gguf"}, "x.parvelin.gguf", ""},
      {{".parvelin.gguf"}, {}, ".parvelin.gguf", ""},
      {{"\xff\xfe.parvelin.gguf", "good.parvelin.gguf"}, {}, "good.parvelin.gguf", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) touch(dir.path() / f);
    for (const auto& d : c.dirs) fs::create_directory(dir.path() / d);
    auto path = resolve_model_path(with_dir(dir.path()));
    if (c.expected) {
      ASSERT_TRUE(path) << path.error().message();
      EXPECT_EQ(*path, dir.path() / *c.expected);
    } else {
      ASSERT_FALSE(path);
      std::string expected = c.error;
      // Puts the temporary directory's path in place of the `{}` marker, so the expected message
      // matches the real one.
      expected.replace(expected.find("{}"), 2, dir.path().string());
      EXPECT_EQ(path.error().message(), expected);
    }
  }
}

// Listing a directory that does not exist fails with a "reading" error and keeps the OS cause.
TEST(ModelPathDiscovery, UnlistableDirectoryNamesItWithTheSystemCause) {
  TempDir dir;
  const fs::path missing = dir.path() / "absent";
  auto path = resolve_model_path(with_dir(missing));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "reading " + missing.string());
  ASSERT_NE(path.error().cause(), nullptr);
  EXPECT_EQ(path.error().cause()->message(), "No such file or directory (os error 2)");
}

// `.parvelin.gguf` is fourteen bytes, so a name must end with exactly those bytes. A longer name
// like `.part` after it does not match.
TEST(ModelPathDiscovery, SuffixIsCaseSensitiveAndNeedsAllFourteenBytes) {
  EXPECT_TRUE(has_model_suffix("m.parvelin.gguf"));
  EXPECT_TRUE(has_model_suffix(".parvelin.gguf"));
  EXPECT_FALSE(has_model_suffix("parvelin.gguf"));
  EXPECT_FALSE(has_model_suffix("m.Parvelin.gguf"));
  EXPECT_FALSE(has_model_suffix("m.parvelin.gguf.part"));
}

}  // namespace
}  // namespace parvelin::launch
