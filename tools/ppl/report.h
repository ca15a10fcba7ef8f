// Results of a perplexity run: one row per configuration, printed as a markdown table and written
// as JSON lines.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/backend.h"
#include "ppl/run_config.h"
#include "ppl/scoring.h"

namespace parvelin::ppl {

// The model and backend of the run, the same in every row.
struct ModelIdentity {
  std::string model;  // the --model value, unchanged
  std::string backend_id;
  std::string family_id;
  std::string architecture;
  std::string quantization_profile;
  uint32_t gguf_version = 0;
  std::optional<uint32_t> pack_version;
  std::string model_fingerprint;
  std::optional<std::string> frequency_profile;
};

inline constexpr const char* kStatusOk = "ok";
inline constexpr const char* kStatusError = "error";
inline constexpr const char* kStatusDryRun = "dry-run";

struct ResultRow {
  ModelIdentity identity;
  RunConfig config;
  std::string status;
  std::optional<std::string> error;  // message and causes, joined by ": "
  std::optional<PplStats> stats;     // exactly for "ok"
  std::optional<CacheStats> cache;   // exactly for "ok"
};

void print_ppl_table(const std::vector<ResultRow>& rows, std::ostream& out);

// One compact JSON object per row and line, written whole in one create-or-truncate write.
Expected<void> write_ppl_jsonl(const std::string& path, const std::vector<ResultRow>& rows);

// The rows as the text of the JSON-lines file.
Expected<std::string> encode_ppl_jsonl(const std::vector<ResultRow>& rows);

std::string format_optional_cell(bool present, uint64_t value);

bool any_row_failed(const std::vector<ResultRow>& rows);

// "message: cause: cause ..." of an error and its chain.
std::string error_chain_text(const Error& error);

}  // namespace parvelin::ppl
