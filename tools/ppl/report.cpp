#include "ppl/report.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ostream>

#include "common/format.h"
#include "common/os_error.h"
#include "common/text.h"
#include "model/json_text.h"

namespace parvelin::ppl {
namespace {

using Json = model::OrderedJson;

template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The float's own shortest digits (0.35, not its double widening).
Json float32_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  return std::stod(display_float(value));
}

Json identity_json(const ModelIdentity& id) {
  Json j;
  j["model"] = id.model;
  j["backend_id"] = id.backend_id;
  j["family_id"] = id.family_id;
  j["architecture"] = id.architecture;
  j["quantization_profile"] = id.quantization_profile;
  j["gguf_version"] = id.gguf_version;
  j["pack_version"] = optional_json(id.pack_version);
  j["model_fingerprint"] = id.model_fingerprint;
  j["frequency_profile"] = optional_json(id.frequency_profile);
  return j;
}

Json config_json(const RunConfig& c) {
  Json j;
  j["name"] = c.name;
  j["car_threshold"] = float32_json(c.car_threshold);
  j["car_warmup"] = optional_json(c.car_warmup);
  j["car_dampen"] = optional_json(c.car_dampen);
  j["backfill"] = optional_json(c.backfill);
  j["env"] = Json::object();
  for (const auto& [key, value] : c.env) j["env"][key] = value;
  return j;
}

Json stats_json(const PplStats& s) {
  return Json{{"ppl", s.ppl},
              {"ppl_error", s.ppl_error},
              {"mean_nll", s.mean_nll},
              {"mean_nll_error", s.mean_nll_error},
              {"nll_sum", s.nll_sum},
              {"nll2_sum", s.nll2_sum},
              {"scored_tokens", s.scored_tokens},
              {"total_tokens", s.total_tokens},
              {"chunks_done", s.chunks_done},
              {"chunks_total", s.chunks_total},
              {"time_sec", s.time_sec},
              {"tok_s", s.tok_s}};
}

Json cache_json(const CacheStats& c) {
  return Json{{"hits", c.hits},
              {"misses", c.misses},
              {"car_substitutions", c.car_substitutions},
              {"car_nvme_avoided", c.car_nvme_avoided}};
}

Json row_json(const ResultRow& row) {
  Json j;
  j["identity"] = identity_json(row.identity);
  j["config"] = config_json(row.config);
  j["status"] = row.status;
  j["error"] = optional_json(row.error);
  j["stats"] = row.stats ? stats_json(*row.stats) : Json(nullptr);
  j["cache"] = row.cache ? cache_json(*row.cache) : Json(nullptr);
  return j;
}

std::string delta_cell(const ResultRow& row, std::optional<double> baseline) {
  if (!row.stats || !baseline || *baseline == 0) return "-";
  double delta = (row.stats->ppl / *baseline - 1) * 100;
  std::string text = fixed(delta, 2);
  if (!std::isnan(delta) && text.front() != '-') text = "+" + text;
  return text + "%";
}

std::string hit_rate_cell(const std::optional<CacheStats>& cache) {
  if (!cache) return "-";
  uint64_t total = cache->hits + cache->misses;
  if (total < cache->hits) total = UINT64_MAX;  // counters saturate, so does their sum
  if (total == 0) return "0.0";
  return fixed(static_cast<double>(cache->hits) * 100 / static_cast<double>(total), 1);
}

std::string stat_cell(const std::optional<PplStats>& stats, double PplStats::*field, int decimals) {
  return stats ? fixed((*stats).*field, decimals) : "-";
}

}  // namespace

std::string format_optional_cell(bool present, uint64_t value) {
  return present ? std::to_string(value) : "-";
}

bool any_row_failed(const std::vector<ResultRow>& rows) {
  for (const auto& row : rows) {
    if (row.status == kStatusError) return true;
  }
  return false;
}

std::string error_chain_text(const Error& error) {
  std::string text = error.message();
  for (const Error* cause = error.cause(); cause; cause = cause->cause()) {
    text += ": " + cause->message();
  }
  return text;
}

void print_ppl_table(const std::vector<ResultRow>& rows, std::ostream& out) {
  std::optional<double> baseline;
  for (const auto& row : rows) {
    if (row.stats) {
      baseline = row.stats->ppl;
      break;
    }
  }
  out << "| config | car | ppl | delta | nll/tok | scored | tok/s | hit% | CAR subs | NVMe avoided "
         "| status |\n";
  out << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n";
  for (const auto& row : rows) {
    const auto& s = row.stats;
    const auto& c = row.cache;
    out << "| " << row.config.name << " | " << fixed(row.config.car_threshold, 3) << " | "
        << stat_cell(s, &PplStats::ppl, 4) << " | " << delta_cell(row, baseline) << " | "
        << stat_cell(s, &PplStats::mean_nll, 4) << " | "
        << format_optional_cell(s.has_value(), s ? s->scored_tokens : 0) << " | "
        << stat_cell(s, &PplStats::tok_s, 1) << " | " << hit_rate_cell(c) << " | "
        << format_optional_cell(c.has_value(), c ? c->car_substitutions : 0) << " | "
        << format_optional_cell(c.has_value(), c ? c->car_nvme_avoided : 0) << " | " << row.status
        << " |\n";
  }
}

Expected<std::string> encode_ppl_jsonl(const std::vector<ResultRow>& rows) {
  std::string buffer;
  for (const auto& row : rows) {
    bool paths_ok =
        is_valid_utf8(row.identity.model) &&
        (!row.identity.frequency_profile || is_valid_utf8(*row.identity.frequency_profile));
    if (!paths_ok) return fail("path contains invalid UTF-8 characters");
    buffer += model::compact_json(row_json(row));
    buffer += '\n';
  }
  return buffer;
}

Expected<void> write_ppl_jsonl(const std::string& path, const std::vector<ResultRow>& rows) {
  auto buffer = encode_ppl_jsonl(rows);
  if (!buffer) return unexpected(buffer.error());
  auto write_failure = [&](int err) {
    return unexpected(Error("writing " + path, Error(os_error_text(err))));
  };
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return write_failure(errno);
  size_t written = std::fwrite(buffer->data(), 1, buffer->size(), file);
  int err = errno;
  if (std::fclose(file) != 0 && written == buffer->size()) return write_failure(errno);
  if (written != buffer->size()) return write_failure(err);
  return {};
}

}  // namespace parvelin::ppl
