/*
 * Tests the host checks that run before launch: parsing one figure out of meminfo text, reading
 * total and available memory from a meminfo file, and confirming that GPU device nodes can be
 * opened. Each check takes a `HostPaths` value, so the tests point it at files in a temporary
 * directory instead of the real system paths. Default-argument tests cover the real host. A build
 * without the HIP GPU option also checks that the device check queries the emulator rather than
 * the nodes.
 */
#include "launch/host_checks.h"

#include <gtest/gtest.h>

#include <fstream>

#if !defined(PARVELIN_GPU_HIP)
#include "gpu/emu/control.h"
#endif
#include "support/temp_dir.h"

namespace parvelin::launch {
namespace {

namespace fs = std::filesystem;
using parvelin::testing::TempDir;

// Opens the file in the default stream mode, which replaces any earlier content, so fixtures can
// rewrite a path.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Tests the rules the meminfo parser keeps. The key must start the line and match case exactly.
// The number is unsigned decimal with an optional plus sign and must fit 64 bits. A space must
// come before `kB`. A malformed line for the key is skipped, and a later good one is used.
TEST(MeminfoParsing, FirstWellFormedLineOfTheExactKeyWins) {
  struct Case {
    const char* text;
    std::optional<uint64_t> expected;
  };
  const Case cases[] = {
      {"MemTotal:       1048575 kB\n", 1048575},
      {"MemTotal:1024 kB", 1024},
      {"MemTotal:\t+77 kB\r\n", 77},
      {"MemTotalX: 5 kB\nMemTotal: 6 kB\n", 6},
      {"MemTotal: lots kB\nMemTotal: 8 kB\n", 8},
      {" MemTotal: 9 kB\n", std::nullopt},  // the key must begin the line
      {"memtotal: 9 kB\n", std::nullopt},
      {"MemTotal: -9 kB\n", std::nullopt},
      {"MemTotal: 9.5 kB\n", std::nullopt},
      {"MemTotal: 9kB\n", std::nullopt},
      {"MemTotal: +\n", std::nullopt},
      {"MemTotal:\n", std::nullopt},
      {"MemTotal: 18446744073709551616 kB\n", std::nullopt},
      {"MemTotal: 18446744073709551615 kB\n", UINT64_MAX},
      {"MemTotal:\xc2\xa0\xe3\x80\x80"
       "12\xe2\x80\x83kB\n",
       12},  // Unicode white space
      {"MemTotal:\x85"
       "12 kB\n",
       std::nullopt},  // a stray byte is not white space
      {"MemFree: 3 kB\n", std::nullopt},
      {"", std::nullopt},
  };
  // The key is passed with its colon, so `MemTotalX:` can never match as a prefix.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_meminfo_kib(c.text, "MemTotal:"), c.expected) << c.text;
  }
}

class HostMemoryTest : public ::testing::Test {
 protected:
  HostPaths paths_with_meminfo(const std::string& text) {
    HostPaths paths;
    paths.meminfo = dir_.path() / "meminfo";
    write_text(paths.meminfo, text);
    return paths;
  }
  TempDir dir_;
};

// The kB figure is divided by 1024 and rounded down: 1048575 kB gives 1023 MiB. The host is below
// the recommendation only when total < minimum, so 1023 passes and 1024 is flagged.
TEST_F(HostMemoryTest, TotalIsWholeMibAndComparedStrictlyWithTheMinimum) {
  auto paths = paths_with_meminfo("MemTotal: 1048575 kB\nMemFree: 1 kB\nMemAvailable: 2 kB\n");
  struct Case {
    uint64_t minimum;
    bool below;
  };
  for (const Case& c : {Case{1, false}, Case{1023, false}, Case{1024, true}}) {
    auto memory = read_host_memory(c.minimum, paths);
    ASSERT_TRUE(memory) << memory.error().message();
    EXPECT_EQ(memory->total_mib, 1023u);
    EXPECT_EQ(memory->below_recommendation, c.below) << c.minimum;
  }
}

// A line whose number cannot be parsed counts as absent, and the error names the missing key and
// the file path.
TEST_F(HostMemoryTest, MissingFiguresNameTheFile) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"MemTotal: 1024 kB\n", "MemAvailable is absent from "},
      {"MemAvailable: bad kB\nMemTotal: 1024 kB\n", "MemAvailable is absent from "},
      {"MemAvailable: 1024 kB\n", "MemTotal is absent from "},
  };
  for (const auto& c : cases) {
    auto paths = paths_with_meminfo(c.text);
    auto memory = read_host_memory(1, paths);
    ASSERT_FALSE(memory) << c.text;
    EXPECT_EQ(memory.error().message(), c.error + paths.meminfo.string());
  }
}

// One line that is not valid text fails the whole read, even though both needed figures are
// present.
TEST_F(HostMemoryTest, TextThatIsNotUtf8IsUnreadable) {
  auto paths = paths_with_meminfo("MemTotal: 1024 kB\nMemAvailable: 2 kB\nName: \xff\n");
  auto memory = read_host_memory(1, paths);
  ASSERT_FALSE(memory);
  EXPECT_EQ(memory.error().message(), "reading " + paths.meminfo.string());
}

// A missing file is a reading error, and the OS message is kept as the cause.
TEST_F(HostMemoryTest, UnreadableFileCarriesTheSystemCause) {
  HostPaths paths;
  paths.meminfo = dir_.path() / "absent";
  auto memory = read_host_memory(1, paths);
  ASSERT_FALSE(memory);
  EXPECT_EQ(memory.error().message(), "reading " + paths.meminfo.string());
  ASSERT_NE(memory.error().cause(), nullptr);
  EXPECT_EQ(memory.error().cause()->message(), "No such file or directory (os error 2)");
}

// Uses the real system path, so it only needs this host to have a nonzero total.
TEST(HostMemoryDefaults, ThisHostReportsItsMemory) {
  auto memory = read_host_memory(1);
  ASSERT_TRUE(memory) << memory.error().message();
  EXPECT_GT(memory->total_mib, 0u);
}

// A fake device tree: regular files stand in for device nodes, a directory for a node that
// cannot be opened for writing.
class DeviceNodesTest : public ::testing::Test {
 protected:
  // Each test starts with an openable compute node and an empty `dri` directory, then adds the
  // nodes it needs.
  DeviceNodesTest() {
    paths_.kfd = dir_.path() / "kfd";
    paths_.dri = dir_.path() / "dri";
    write_text(paths_.kfd, "");
    fs::create_directory(paths_.dri);
  }
  void add_node(const std::string& name) { write_text(paths_.dri / name, ""); }

  TempDir dir_;
  HostPaths paths_;
};

// Both a compute device and a render node must open for the check to pass.
TEST_F(DeviceNodesTest, OpenableComputeDeviceAndRenderNodePass) {
  add_node("card0");
  add_node("renderD128");
  auto ok = open_gpu_device_nodes(paths_);
  EXPECT_TRUE(ok) << ok.error().message();
}

// Any `dri` entry whose name starts with `renderD` counts as a render node, even with no number
// after it.
TEST_F(DeviceNodesTest, BareRenderDNameCountsAsARenderNode) {
  add_node("renderD");
  EXPECT_TRUE(open_gpu_device_nodes(paths_));
}

// Entries that do not start with `renderD` are ignored, so only card nodes and other names leave
// no render node.
TEST_F(DeviceNodesTest, CardNodesAloneAreNotEnough) {
  add_node("card0");
  add_node("card1");
  add_node("by-path");
  auto ok = open_gpu_device_nodes(paths_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "no render node found under " + paths_.dri.string());
}

// The compute node is opened before `dri` is scanned, so its failure is reported even when a
// render node exists.
TEST_F(DeviceNodesTest, ComputeDeviceThatCannotBeOpenedForWritingFailsFirst) {
  fs::remove(paths_.kfd);
  fs::create_directory(paths_.kfd);
  add_node("renderD128");
  auto ok = open_gpu_device_nodes(paths_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "opening " + paths_.kfd.string() + " for read/write");
  ASSERT_NE(ok.error().cause(), nullptr);
  EXPECT_EQ(ok.error().cause()->message(), "Is a directory (os error 21)");
}

// A render node that cannot be opened is reported by its own path, not by the directory's.
TEST_F(DeviceNodesTest, RenderNodeThatCannotBeOpenedIsNamed) {
  fs::create_directory(paths_.dri / "renderD128");
  auto ok = open_gpu_device_nodes(paths_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(),
            "opening " + (paths_.dri / "renderD128").string() + " for read/write");
}

// A `dri` directory that cannot be listed gives a "reading" error with the system cause.
TEST_F(DeviceNodesTest, MissingDriDirectoryIsAReadError) {
  fs::remove(paths_.dri);
  auto ok = open_gpu_device_nodes(paths_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "reading " + paths_.dri.string());
  ASSERT_NE(ok.error().cause(), nullptr);
}

// Runs only where `/dev/kfd` does not exist, and checks that the default paths start with that
// node.
TEST(DeviceNodesDefaults, HostWithoutAComputeDeviceFailsNamingDevKfd) {
  if (fs::exists("/dev/kfd")) GTEST_SKIP() << "this host has a GPU driver";
  auto ok = open_gpu_device_nodes();
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "opening /dev/kfd for read/write");
  ASSERT_NE(ok.error().cause(), nullptr);
  EXPECT_EQ(ok.error().cause()->message(), "No such file or directory (os error 2)");
}

// The emulated build has no driver nodes to open: its device check proves the emulator answers
// and reports that the nodes were not looked at, while the node check itself stays as tested above.
#if !defined(PARVELIN_GPU_HIP)
TEST(DeviceCheck, EmulatedBuildVerifiesTheEmulatorInsteadOfTheNodes) {
  // In the emulated build a success is `kEmulatedDevice`, which shows the nodes were not opened.
  auto checked = check_gpu_device_nodes();
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(*checked, DeviceCheck::kEmulatedDevice);

  // The failure is cleared before any assertion, so an early return cannot leave it injected for
  // later tests.
  emu::inject_failure("hipGetDeviceCount", hipErrorNoDevice);
  auto failed = check_gpu_device_nodes();
  emu::clear_failures();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "checking the emulated GPU device");
  ASSERT_NE(failed.error().cause(), nullptr);
}
#endif

}  // namespace
}  // namespace parvelin::launch
