#include "bench/case_report.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <ostream>

#include "bench/json_layout.h"
#include "common/format.h"
#include "common/json_string.h"

namespace parvelin::bench {
namespace {

std::string cache_json(const CacheStats& c, int level) {
  return JsonObject(level)
      .raw("hits", std::to_string(c.hits))
      .raw("misses", std::to_string(c.misses))
      .raw("car_substitutions", std::to_string(c.car_substitutions))
      .raw("car_nvme_avoided", std::to_string(c.car_nvme_avoided))
      .str();
}

std::string phase_json(const PhaseMeasurement& p, int level) {
  return JsonObject(level)
      .raw("tokens", std::to_string(p.tokens))
      .raw("seconds", json_number(p.seconds))
      .raw("tokens_per_second", json_number(p.tokens_per_second))
      .raw("cache", cache_json(p.cache, level + 1))
      .str();
}

std::string sample_json(const SampleRecord& s, int level) {
  JsonObject o(level);
  o.raw("iteration", std::to_string(s.iteration))
      .raw("prefill_mode", json_string(prefill_mode_json(s.prefill_mode)))
      .raw("prefill", phase_json(s.prefill, level + 1))
      .raw("generation", s.generation ? phase_json(*s.generation, level + 1) : "null")
      .raw("stopped_on_token", json_optional(s.stopped_on_token));
  // The one member left out when absent rather than written as null.
  if (s.output) o.raw("output", json_string(*s.output));
  return o.str();
}

std::string stats_json(const SampleStats& s, int level) {
  return JsonObject(level)
      .raw("mean", json_number(s.mean))
      .raw("median", json_number(s.median))
      .raw("min", json_number(s.min))
      .raw("max", json_number(s.max))
      .raw("stddev", json_number(s.stddev))
      .str();
}

std::string phase_summary_json(const PhaseSummary& p, int level) {
  return JsonObject(level)
      .raw("seconds", stats_json(p.seconds, level + 1))
      .raw("tokens_per_second", stats_json(p.tokens_per_second, level + 1))
      .raw("total_cache", cache_json(p.total_cache, level + 1))
      .raw("aggregate_hit_rate_percent", json_number(p.aggregate_hit_rate_percent))
      .str();
}

std::string case_summary_json(const CaseSummary& s, int level) {
  return JsonObject(level)
      .raw("sample_count", std::to_string(s.sample_count))
      .raw("prefill", phase_summary_json(s.prefill, level + 1))
      .raw("generation", s.generation ? phase_summary_json(*s.generation, level + 1) : "null")
      .str();
}

}  // namespace

Expected<void> check_sequence_fits(size_t context_tokens, size_t prompt_tokens,
                                   size_t generation_tokens) {
  if (prompt_tokens > std::numeric_limits<size_t>::max() - generation_tokens) {
    return fail("prompt + generation length overflows usize");
  }
  size_t sum = prompt_tokens + generation_tokens;
  if (context_tokens < sum) {
    return fail("loaded engine context size " + std::to_string(context_tokens) +
                " is smaller than the " + std::to_string(sum) + "-token benchmark sequence");
  }
  return {};
}

void print_summary_table(std::string_view family, const std::vector<CaseReport>& cases,
                         std::ostream& out) {
  out << "\n| family | prompt | generation mean | prefill median | generation median | prefill "
         "hit% | generation hit% |\n"
      << "|---|---:|---:|---:|---:|---:|---:|\n";
  for (const CaseReport& c : cases) {
    double generated = 0.0;
    for (const SampleRecord& s : c.samples) {
      if (s.generation) generated += static_cast<double>(s.generation->tokens);
    }
    double mean = c.samples.empty() ? 0.0 : generated / static_cast<double>(c.samples.size());
    const auto& g = c.summary.generation;
    std::string gen_median = g ? fixed(g->tokens_per_second.median, 2) + " tok/s" : "-";
    std::string gen_hits = g ? fixed(g->aggregate_hit_rate_percent, 1) : "-";
    out << "| " << family << " | " << c.actual_prompt_tokens << " | " << fixed(mean, 2) << " | "
        << fixed(c.summary.prefill.tokens_per_second.median, 1) << " tok/s | " << gen_median
        << " | " << fixed(c.summary.prefill.aggregate_hit_rate_percent, 1) << " | " << gen_hits
        << " |\n";
  }
}

std::string json_number(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exponent = std::stoi(sci.substr(e + 1));
  bool negative = mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string out;
  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out = "0." + std::string(-exponent - 1, '0') + digits;
    } else if (static_cast<int>(digits.size()) <= exponent + 1) {
      out = digits + std::string(exponent + 1 - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(exponent);
  }
  return (negative ? "-" : "") + out;
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

std::string case_report_json(const CaseReport& report, int level) {
  std::vector<std::string> samples;
  for (const SampleRecord& s : report.samples) samples.push_back(sample_json(s, level + 2));
  return JsonObject(level)
      .raw("requested_prompt_tokens", json_optional(report.requested_prompt_tokens))
      .raw("actual_prompt_tokens", std::to_string(report.actual_prompt_tokens))
      .raw("requested_generation_tokens", std::to_string(report.requested_generation_tokens))
      .raw("samples", json_array(samples, level + 1))
      .raw("summary", case_summary_json(report.summary, level + 1))
      .str();
}

}  // namespace parvelin::bench
