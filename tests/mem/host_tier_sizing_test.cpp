/*
 * Tests host_tier_capacity, which reads the MemAvailable line of meminfo-style text and returns
 * the bytes a host tier may use, or nullopt when there are none. The reserve is the larger of 8
 * GiB and a twentieth of the available memory. The spare memory is rounded down to 4096-byte
 * pages, and no whole page means no tier. Parsing takes only the first MemAvailable line. It
 * accepts a plus sign and CRLF line ends, and rejects non-numeric, glued-suffix, negative, missing
 * or overflowing values.
 */
#include "mem/host_tier_sizing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace parvelin::mem {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

struct SizingCase {
  const char* name;
  std::string meminfo;
  std::optional<uint64_t> capacity;
};

class HostTierSizing : public ::testing::TestWithParam<SizingCase> {};

TEST_P(HostTierSizing, KeepsAReserveOfATwentiethAndAtLeastEightGiB) {
  EXPECT_EQ(host_tier_capacity(GetParam().meminfo), GetParam().capacity);
}

std::string kib_line(uint64_t kib) {
  // The huge MemTotal and the MemFree line are decoys: only MemAvailable counts.
  return "MemTotal:       999999999 kB\nMemFree: 1 kB\nMemAvailable:   " + std::to_string(kib) +
         " kB\nBuffers: 5 kB\n";
}

// Worked cases: 100 GiB minus an 8 GiB reserve gives 92 GiB, while 200 GiB minus 10 GiB gives 190
// GiB. 8 GiB plus 3 KiB leaves 3072 bytes, which is less than a page and so gives nullopt.
// 18014398509481984 kB is 2^54 KiB, which times 1024 overflows 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Table, HostTierSizing,
    ::testing::Values(
        SizingCase{"eight_gib_gives_none", kib_line(8 * 1024 * 1024), std::nullopt},
        SizingCase{"small_machine_gives_none", kib_line(4 * 1024 * 1024), std::nullopt},
        SizingCase{"hundred_gib_holds_back_eight", kib_line(100ull * 1024 * 1024), 92 * kGiB},
        SizingCase{"two_hundred_gib_holds_back_a_twentieth", kib_line(200ull * 1024 * 1024),
                   190 * kGiB},
        SizingCase{"one_page_over_the_reserve", kib_line(8 * 1024 * 1024 + 4), 4096},
        SizingCase{"less_than_a_page_over_the_reserve", kib_line(8 * 1024 * 1024 + 3),
                   std::nullopt},
        SizingCase{"spare_is_rounded_down_to_pages", kib_line(8 * 1024 * 1024 + 7), 4096},
        SizingCase{"plus_sign_accepted", "MemAvailable: +104857600 kB\n", 92 * kGiB},
        SizingCase{"crlf_line_ends", "MemFree: 1 kB\r\nMemAvailable: 104857600 kB\r\n", 92 * kGiB},
        SizingCase{"first_line_wins", "MemAvailable: 1 kB\nMemAvailable: 104857600 kB\n",
                   std::nullopt},
        SizingCase{"value_not_a_number", "MemAvailable: lots kB\n", std::nullopt},
        SizingCase{"value_with_suffix_glued", "MemAvailable: 104857600kB\n", std::nullopt},
        SizingCase{"negative_value", "MemAvailable: -104857600 kB\n", std::nullopt},
        SizingCase{"value_too_large_for_bytes", "MemAvailable: 18014398509481984 kB\n",
                   std::nullopt},
        SizingCase{"missing_value", "MemAvailable:\n", std::nullopt},
        SizingCase{"missing_line", "MemTotal: 104857600 kB\n", std::nullopt},
        SizingCase{"empty_text", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostTierSizingFile, UnreadableFileMeansNoTier) {
  EXPECT_EQ(host_tier_capacity_from_file("/nonexistent/meminfo"), std::nullopt);
}

}  // namespace
}  // namespace parvelin::mem
