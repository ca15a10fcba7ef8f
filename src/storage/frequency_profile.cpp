/*
 * Reads and checks a binary profile of per-layer expert frequencies. read_header accepts a 16-byte
 * version-1 header or a variable-size version-2 header with an optional expert count and four
 * identity strings. parse then reads 8-byte entries and checks them. The other methods compare the
 * profile with a model, renumber its layers to MoE rows and flatten it into per-layer expert
 * lists.
 */
#include "storage/frequency_profile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/format.h"
#include "common/text.h"

namespace parvelin {
namespace {

constexpr size_t kV1HeaderSize = 16;
constexpr size_t kV2HeaderSize = 32;
constexpr size_t kEntrySize = 8;

template <class T>
T read_le(std::span<const uint8_t> bytes, size_t offset) {
  T value = 0;
  // Callers have already checked that offset + sizeof(T) fits in bytes. Example: the bytes 34 12
  // read as a u16 give 0x1234.
  for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(T(bytes[offset + i]) << (8 * i));
  return value;
}

float read_f32(std::span<const uint8_t> bytes, size_t offset) {
  uint32_t bits = read_le<uint32_t>(bytes, offset);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

Unexpected<Error> range_error(std::string_view name, uint64_t value) {
  return fail(std::string(name) + " count " + std::to_string(value) +
              " is outside 1..=" + std::to_string(kFrequencyProfileMaxCount));
}

bool in_count_range(uint64_t value) { return value >= 1 && value <= kFrequencyProfileMaxCount; }

// The three checks every entry passes, against a layer count, in file order.
Expected<void> check_entries(const std::vector<FrequencyEntry>& entries, uint32_t layer_count) {
  std::unordered_set<uint32_t> seen;
  seen.reserve(entries.size());
  for (const auto& e : entries) {
    if (e.layer >= layer_count) {
      return fail("frequency profile layer " + std::to_string(e.layer) + " is outside " +
                  std::to_string(layer_count) + " layers");
    }
    // !(f >= 0) also catches NaN; negative zero compares equal to zero and passes.
    if (!std::isfinite(e.frequency) || !(e.frequency >= 0.0f)) {
      return fail("frequency profile has invalid frequency " + display_float(e.frequency) +
                  " for layer " + std::to_string(e.layer) + " expert " + std::to_string(e.expert));
    }
    // The layer goes in the high 16 bits and the expert in the low 16, both read from 16-bit
    // fields, so each pair gets its own key.
    if (!seen.insert(uint32_t{e.layer} << 16 | e.expert).second) {
      return fail("frequency profile repeats layer " + std::to_string(e.layer) + " expert " +
                  std::to_string(e.expert));
    }
  }
  return {};
}

Expected<void> check_sorted(const std::vector<FrequencyEntry>& entries) {
  for (size_t i = 1; i < entries.size(); ++i) {
    // Equal neighbours pass, so the order need only be non-increasing. In parse, check_entries has
    // already refused NaN, so every comparison here is ordered.
    if (entries[i].frequency > entries[i - 1].frequency) {
      return fail("frequency profile entries are not sorted by descending frequency");
    }
  }
  return {};
}

Expected<void> check_experts_below(const std::vector<FrequencyEntry>& entries, uint64_t count) {
  for (const auto& e : entries) {
    if (e.expert >= count) {
      return fail("frequency profile expert " + std::to_string(e.expert) + " is outside " +
                  std::to_string(count) + " experts");
    }
  }
  return {};
}

// The version-2 identity strings; none when all four are empty.
Expected<std::optional<ArtifactIdentity>> read_identity(std::span<const uint8_t> bytes) {
  // The lengths come from the four u16 fields at bytes 24..31, and the strings follow each other
  // from byte 32 in that order. read_header has already tied their total to the header size, which
  // lies within the input.
  std::string strings[4];
  size_t offset = kV2HeaderSize;
  bool any = false;
  for (int i = 0; i < 4; ++i) {
    size_t len = read_le<uint16_t>(bytes, 24 + 2 * i);
    strings[i].assign(reinterpret_cast<const char*>(bytes.data() + offset), len);
    if (!is_valid_utf8(strings[i])) return fail("frequency identity is not UTF-8");
    any = any || len > 0;
    offset += len;
  }
  if (!any) return std::optional<ArtifactIdentity>();
  return std::optional<ArtifactIdentity>(ArtifactIdentity{
      std::move(strings[0]), std::move(strings[1]), std::move(strings[2]), std::move(strings[3])});
}

struct Header {
  uint64_t size = 0;
  uint32_t layer_count = 0;
  uint32_t entry_count = 0;
  std::optional<uint32_t> expert_count;
  std::optional<ArtifactIdentity> identity;
};

Expected<Header> read_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < kV1HeaderSize) return fail("frequency profile is truncated");
  uint32_t magic = read_le<uint32_t>(bytes, 0);
  if (magic != kFrequencyProfileMagic) {
    return fail("frequency profile magic " + hex32(magic) + " does not match " +
                hex32(kFrequencyProfileMagic));
  }
  uint32_t version = read_le<uint32_t>(bytes, 4);
  Header header;
  // The version-1 header is magic, version, layer count and entry count, each a little-endian u32.
  if (version == 1) {
    header.size = kV1HeaderSize;
    header.layer_count = read_le<uint32_t>(bytes, 8);
    header.entry_count = read_le<uint32_t>(bytes, 12);
    return header;
  }
  // A version-2 input shorter than 32 bytes is also reported as an unsupported version, since its
  // fixed fields cannot be read.
  if (version != 2 || bytes.size() < kV2HeaderSize) {
    return fail("unsupported frequency profile version " + std::to_string(version));
  }
  // Version 2 stores the header size at byte 8, the layer count at 12, the expert count at 16, the
  // entry count at 20 and the four string lengths at 24.
  uint32_t header_size = read_le<uint32_t>(bytes, 8);
  if (header_size < kV2HeaderSize || header_size > bytes.size()) {
    return fail("frequency profile header size " + std::to_string(header_size) + " is invalid");
  }
  uint64_t strings = 0;
  for (int i = 0; i < 4; ++i) strings += read_le<uint16_t>(bytes, 24 + 2 * i);
  // Example: identity lengths 3, 5, 4 and 0 require a header size of exactly 44.
  if (header_size != kV2HeaderSize + strings) {
    return fail("frequency identity lengths do not match header size");
  }
  auto identity = read_identity(bytes);
  if (!identity) return unexpected(std::move(identity).error());
  header.size = header_size;
  header.layer_count = read_le<uint32_t>(bytes, 12);
  if (uint32_t experts = read_le<uint32_t>(bytes, 16); experts != 0) header.expert_count = experts;
  header.entry_count = read_le<uint32_t>(bytes, 20);
  header.identity = std::move(*identity);
  return header;
}

}  // namespace

Expected<FrequencyProfile> FrequencyProfile::parse(std::span<const uint8_t> bytes) {
  auto header = read_header(bytes);
  if (!header) return unexpected(std::move(header).error());
  if (!in_count_range(header->layer_count)) return range_error("layer", header->layer_count);
  uint64_t expected_size = header->size + kEntrySize * uint64_t{header->entry_count};
  if (bytes.size() != expected_size) {
    return fail("frequency profile byte size " + std::to_string(bytes.size()) +
                " does not match header size " + std::to_string(expected_size));
  }

  FrequencyProfile profile;
  profile.layer_count = header->layer_count;
  profile.expert_count = header->expert_count;
  profile.identity = std::move(header->identity);
  profile.entries.reserve(header->entry_count);
  // The size equality above makes the remaining bytes a whole number of 8-byte entries. Each entry
  // has the layer as a u16 at +0, the expert as a u16 at +2 and the frequency as an f32 at +4.
  for (size_t offset = header->size; offset < bytes.size(); offset += kEntrySize) {
    profile.entries.push_back({read_le<uint16_t>(bytes, offset),
                               read_le<uint16_t>(bytes, offset + 2), read_f32(bytes, offset + 4)});
  }
  if (auto ok = check_entries(profile.entries, profile.layer_count); !ok)
    return unexpected(ok.error());
  if (auto ok = check_sorted(profile.entries); !ok) return unexpected(ok.error());
  if (profile.expert_count) {
    if (!in_count_range(*profile.expert_count)) return range_error("expert", *profile.expert_count);
    if (auto ok = check_experts_below(profile.entries, *profile.expert_count); !ok) {
      return unexpected(ok.error());
    }
  }
  return profile;
}

Expected<void> FrequencyProfile::check_identity(const ArtifactIdentity& expected) const {
  if (!identity)
    return fail("frequency profile has no artifact identity; regenerate or migrate it");
  if (*identity == expected) return {};
  const ArtifactIdentity& found = *identity;
  return fail("frequency profile identity mismatch: found backend=" + found.backend +
              " architecture=" + found.architecture + " quantization=" + found.quantization +
              " fingerprint=" + found.fingerprint + ", expected backend=" + expected.backend +
              " architecture=" + expected.architecture + " quantization=" + expected.quantization +
              " fingerprint=" + expected.fingerprint);
}

Expected<void> FrequencyProfile::check_expert_count(uint64_t model_experts) const {
  // The model's count must itself lie in range, and a declared profile count must equal it. Every
  // entry's expert must fall below that count even when the profile declared none.
  if (!in_count_range(model_experts)) return range_error("expected expert", model_experts);
  if (expert_count && *expert_count != model_experts) {
    return fail("frequency profile declares " + std::to_string(*expert_count) +
                " experts; expected " + std::to_string(model_experts));
  }
  return check_experts_below(entries, model_experts);
}

Expected<FrequencyProfile> FrequencyProfile::map_to_moe_rows(
    std::span<const uint32_t> moe_layers) const {
  if (!in_count_range(moe_layers.size())) return range_error("model MoE layer", moe_layers.size());
  std::unordered_map<uint32_t, uint16_t> row_of;
  row_of.reserve(moe_layers.size());
  for (size_t row = 0; row < moe_layers.size(); ++row) {
    // Each logical layer maps to its position in moe_layers. A repeated layer would get two rows,
    // so it is refused.
    if (!row_of.emplace(moe_layers[row], static_cast<uint16_t>(row)).second) {
      return fail("model repeats logical MoE layer " + std::to_string(moe_layers[row]));
    }
  }
  auto row_count = static_cast<uint32_t>(moe_layers.size());
  // When the counts already match, the profile is returned as it is, with its layer numbers
  // unchanged.
  if (row_count == layer_count) return *this;

  uint32_t highest = *std::max_element(moe_layers.begin(), moe_layers.end());
  if (highest >= layer_count) {
    return fail("frequency profile has " + std::to_string(layer_count) +
                " logical layers but model MoE rows reach layer " + std::to_string(highest));
  }
  FrequencyProfile mapped;
  mapped.entries.reserve(entries.size());
  // Example: moe_layers {1, 3, 5} and a 6-layer profile turn an entry at layer 3 into row 1, while
  // an entry at layer 2 fails as a non-MoE layer.
  for (const auto& e : entries) {
    auto it = row_of.find(e.layer);
    if (it == row_of.end()) {
      return fail("frequency profile contains non-MoE logical layer " + std::to_string(e.layer));
    }
    mapped.entries.push_back({it->second, e.expert, e.frequency});
  }
  // Rechecked against the new row count. Entry order is kept, so a sorted source stays in
  // descending frequency.
  if (auto ok = check_entries(mapped.entries, row_count); !ok) return unexpected(ok.error());
  mapped.identity = identity;
  mapped.expert_count = expert_count;
  mapped.layer_count = row_count;
  return mapped;
}

Expected<FrequencySeedPlan> FrequencyProfile::seed_plan() const {
  // One list per layer. Experts keep entry order, so for a parsed profile each list is in
  // descending frequency.
  std::vector<std::vector<uint16_t>> rows(layer_count);
  for (const auto& e : entries) {
    // A profile assembled by hand rather than parsed may break the layer invariant.
    if (e.layer >= layer_count) {
      return fail("frequency profile layer " + std::to_string(e.layer) + " is outside " +
                  std::to_string(layer_count) + " layers");
    }
    rows[e.layer].push_back(e.expert);
  }
  FrequencySeedPlan plan;
  plan.layer_offsets.reserve(size_t{layer_count} + 1);
  plan.expert_ids.reserve(entries.size());
  // layer_offsets ends with layer_count + 1 values, and layer i's experts are
  // expert_ids[offsets[i]..offsets[i+1]). Example: entries (layer 0, expert 5), (1, 2), (0, 3)
  // with two layers give offsets {0, 2, 3} and expert_ids {5, 3, 2}.
  plan.layer_offsets.push_back(0);
  uint64_t total = 0;
  for (const auto& row : rows) {
    total += row.size();
    // Offsets are stored as u32, so the running total is kept in 64 bits and checked before each
    // narrowing.
    if (total > UINT32_MAX) return fail("frequency seed plan exceeds u32 entries");
    plan.expert_ids.insert(plan.expert_ids.end(), row.begin(), row.end());
    plan.layer_offsets.push_back(static_cast<uint32_t>(total));
  }
  return plan;
}

}  // namespace parvelin
