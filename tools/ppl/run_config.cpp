#include "ppl/run_config.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include "common/parse_decimal.h"
#include "common/text.h"
#include "settings/setting_keys.h"

namespace parvelin::ppl {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// Sign, digits with an optional point and fraction (at least one digit), optional exponent.
bool decimal_float_literal(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  size_t i = 0, mantissa_digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
    ++i, ++mantissa_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
      ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    return all_digits(text.substr(i));
  }
  return i == text.size();
}

bool special_float_word(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity") ||
         equals_ignoring_case(text, "nan");
}

Expected<bool> parse_backfill(std::string_view value) {
  if (value == "1" || value == "on" || value == "yes" || value == "true") return true;
  if (value == "0" || value == "no" || value == "off" || value == "false") return false;
  return fail("expected boolean, got " + std::string(value));
}

Expected<void> apply_item(RunConfig& config, std::string_view item) {
  size_t eq = item.find('=');
  if (eq == std::string_view::npos) {
    return fail("config item " + std::string(item) + " must be key=value");
  }
  std::string_view key = trim(item.substr(0, eq));
  std::string_view value = trim(item.substr(eq + 1));
  if (key == "car" || key == "car_threshold") {
    auto v = parse_f32_text(value);
    if (!v) return unexpected(v.error());
    config.car_threshold = *v;
  } else if (key == "warmup" || key == "car_warmup") {
    auto v = parse_u32_text(value);
    if (!v) return unexpected(v.error());
    config.car_warmup = *v;
  } else if (key == "dampen" || key == "car_dampen") {
    auto v = parse_u32_text(value);
    if (!v) return unexpected(v.error());
    config.car_dampen = *v;
  } else if (key == "backfill") {
    auto v = parse_backfill(value);
    if (!v) return unexpected(v.error());
    config.backfill = *v;
  } else if (key.starts_with("env.")) {
    std::string name(key.substr(4));
    if (name == settings::kFreqProfileKey)
      return fail("frequency profiles must use --freq-profile");
    if (name.empty()) return fail("env key must not be empty");
    config.env[name] = std::string(value);
  } else {
    return fail("unknown config key " + std::string(key));
  }
  return {};
}

RunConfig default_row(const char* name, float threshold) {
  RunConfig row;
  row.name = name;
  row.car_threshold = threshold;
  row.car_warmup = 0;
  row.backfill = false;
  return row;
}

}  // namespace

Expected<uint32_t> parse_u32_text(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  if (!all_digits(text.front() == '+' ? text.substr(1) : text)) {
    return fail("invalid digit found in string");
  }
  auto value = parse_decimal<uint32_t>(text);
  if (!value) return fail("number too large to fit in target type");
  return *value;
}

Expected<float> parse_f32_text(std::string_view text) {
  if (text.empty()) return fail("cannot parse float from empty string");
  if (!decimal_float_literal(text) && !special_float_word(text)) {
    return fail("invalid float literal");
  }
  // The grammar is checked above, so strtof only sees forms it reads correctly rounded; an
  // overflow comes back as infinity.
  std::string owned(text);
  return std::strtof(owned.c_str(), nullptr);
}

Expected<RunConfig> parse_config_spec(std::string_view spec) {
  size_t colon = spec.find(':');
  if (colon == std::string_view::npos) return fail("config must be name:key=value,...");
  RunConfig config;
  config.name = std::string(trim(spec.substr(0, colon)));
  if (config.name.empty()) return fail("config name must not be empty");
  std::string_view rest = spec.substr(colon + 1);
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    if (!trim(item).empty()) {
      auto applied = apply_item(config, item);
      if (!applied) return unexpected(applied.error());
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return config;
}

std::vector<RunConfig> default_config_matrix() {
  return {default_row("exact", 1.0f), default_row("car-0.50", 0.5f), default_row("car-0.35", 0.35f),
          default_row("car-0.20", 0.2f)};
}

Expected<std::vector<RunConfig>> build_config_matrix(const std::vector<std::string>& specs) {
  if (specs.empty()) return default_config_matrix();
  std::vector<RunConfig> rows;
  for (const auto& spec : specs) {
    auto row = parse_config_spec(spec);
    if (!row) return unexpected(row.error());
    rows.push_back(std::move(row).value());
  }
  return rows;
}

}  // namespace parvelin::ppl
