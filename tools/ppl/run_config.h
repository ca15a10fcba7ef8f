// One configuration of a perplexity run and the text grammar of a --config value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace parvelin::ppl {

struct RunConfig {
  std::string name;
  float car_threshold = 1.0f;  // 1.0 leaves routing exact
  std::optional<uint32_t> car_warmup;
  std::optional<uint32_t> car_dampen;
  std::optional<bool> backfill;
  std::map<std::string, std::string> env;  // byte order of the key
};

// "name:key=value,..." with keys car|car_threshold, warmup|car_warmup, dampen|car_dampen,
// backfill and env.KEY.
Expected<RunConfig> parse_config_spec(std::string_view spec);

// The default matrix when `specs` is empty, else one row per spec in order; the first bad spec
// ends the call with its own error.
Expected<std::vector<RunConfig>> build_config_matrix(const std::vector<std::string>& specs);

std::vector<RunConfig> default_config_matrix();


// Value readers with the fixed texts of their failures.
Expected<uint32_t> parse_u32_text(std::string_view text);
Expected<float> parse_f32_text(std::string_view text);

}  // namespace parvelin::ppl
