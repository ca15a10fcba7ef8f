/*
 * Builds every ParvelinError variant from its facts. Each static factory formats the display text
 * once and passes it, with the kind and sometimes a chunk id, to the local make helper, which
 * always leaves hip_code at zero. Only the Hip factory sets hip_code afterwards, and only the
 * chunk-naming variants pass a chunk id. fatal is the separate path for failures that cannot be
 * returned.
 */
#include "mem/parvelin_error.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace parvelin::mem {
namespace {

// Variants that name no chunk keep chunk_id at its default of 0, so chunk_id only means something
// for the kinds that pass one.
ParvelinError make(ParvelinErrorKind kind, std::string message, uint64_t chunk_id = 0) {
  return ParvelinError{kind, std::move(message), chunk_id, 0};
}

std::string str(uint64_t v) { return std::to_string(v); }

}  // namespace

ParvelinError ParvelinError::invalid_config(const std::string& text) {
  return make(ParvelinErrorKind::InvalidConfig, "invalid config: " + text);
}
ParvelinError ParvelinError::duplicate_chunk(uint64_t chunk_id) {
  return make(ParvelinErrorKind::DuplicateChunk, "duplicate chunk id " + str(chunk_id), chunk_id);
}
ParvelinError ParvelinError::missing_chunk(uint64_t chunk_id) {
  return make(ParvelinErrorKind::MissingChunk, "missing chunk id " + str(chunk_id), chunk_id);
}
ParvelinError ParvelinError::unknown_namespace(uint32_t ns) {
  return make(ParvelinErrorKind::UnknownNamespace, "unknown namespace " + str(ns));
}
ParvelinError ParvelinError::budget_overcommit(uint64_t share, uint64_t remaining) {
  return make(ParvelinErrorKind::BudgetOvercommit, "namespace tier share " + str(share) +
                                                       " overcommits the Parvelin budget; " +
                                                       str(remaining) + " bytes remain");
}
ParvelinError ParvelinError::file_index_out_of_range(uint64_t chunk_id, uint32_t file_index,
                                                     uint64_t file_count) {
  return make(ParvelinErrorKind::FileIndexOutOfRange,
              "chunk " + str(chunk_id) + " references file index " + str(file_index) +
                  ", but manifest has " + str(file_count) + " backing files",
              chunk_id);
}
ParvelinError ParvelinError::chunk_range_unreadable(uint64_t chunk_id, const std::string& path,
                                                    uint64_t offset, uint64_t length,
                                                    uint64_t file_length) {
  // Clamps the end so offset + length cannot wrap in the message: offset 2^64-10 with length 20
  // reports the end as 2^64-1 rather than 9.
  const uint64_t end = offset > std::numeric_limits<uint64_t>::max() - length
                           ? std::numeric_limits<uint64_t>::max()
                           : offset + length;
  return make(ParvelinErrorKind::ChunkRangeUnreadable,
              "chunk " + str(chunk_id) + " range [" + str(offset) + ", " + str(end) +
                  ") is not readable from " + path + " with length " + str(file_length),
              chunk_id);
}
ParvelinError ParvelinError::unsupported_platform(const std::string& text) {
  return make(ParvelinErrorKind::UnsupportedPlatform, "unsupported platform: " + text);
}
ParvelinError ParvelinError::allocation_failure(const std::string& text) {
  return make(ParvelinErrorKind::AllocationFailure, "allocation failure: " + text);
}
ParvelinError ParvelinError::no_evictable_slot() {
  return make(ParvelinErrorKind::NoEvictableSlot, "no evictable slot");
}
ParvelinError ParvelinError::io(const std::string& path, const std::string& message) {
  return make(ParvelinErrorKind::Io, "I/O error for " + path + ": " + message);
}
// Not a plain make call because this is the one variant that stores its numeric code, so callers
// can read it without parsing the text.
ParvelinError ParvelinError::hip(const std::string& call, int32_t code, const std::string& text) {
  ParvelinError error = make(ParvelinErrorKind::Hip, "HIP " + call + " failed with code " +
                                                         std::to_string(code) + ": " + text);
  error.hip_code = code;
  return error;
}
ParvelinError ParvelinError::load_failed(uint64_t chunk_id, const std::string& text) {
  return make(ParvelinErrorKind::LoadFailed, "load for chunk " + str(chunk_id) + " failed: " + text,
              chunk_id);
}

// stderr is flushed by hand before abort, since abort need not flush open streams and the message
// could be lost.
void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace parvelin::mem
