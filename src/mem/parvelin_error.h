// The chunk cache's error: a closed set of variants, each with its fixed display text built
// where the facts are known.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "io/file_io_error.h"

namespace parvelin::mem {

enum class ParvelinErrorKind : uint8_t {
  InvalidConfig = 0,
  DuplicateChunk = 1,
  MissingChunk = 2,
  UnknownNamespace = 3,
  BudgetOvercommit = 4,
  FileIndexOutOfRange = 5,
  ChunkRangeUnreadable = 6,
  UnsupportedPlatform = 7,
  AllocationFailure = 8,
  NoEvictableSlot = 9,
  Io = 10,
  Hip = 11,
  LoadFailed = 12,
};

struct ParvelinError {
  ParvelinErrorKind kind = ParvelinErrorKind::InvalidConfig;
  std::string message;    // the display text
  uint64_t chunk_id = 0;  // for the variants that name a chunk
  int32_t hip_code = 0;   // for Hip

  const std::string& display() const { return message; }

  static ParvelinError invalid_config(const std::string& text);
  static ParvelinError duplicate_chunk(uint64_t chunk_id);
  static ParvelinError missing_chunk(uint64_t chunk_id);
  static ParvelinError unknown_namespace(uint32_t ns);
  static ParvelinError budget_overcommit(uint64_t share, uint64_t remaining);
  static ParvelinError file_index_out_of_range(uint64_t chunk_id, uint32_t file_index,
                                               uint64_t file_count);
  static ParvelinError chunk_range_unreadable(uint64_t chunk_id, const std::string& path,
                                              uint64_t offset, uint64_t length,
                                              uint64_t file_length);
  static ParvelinError unsupported_platform(const std::string& text);
  static ParvelinError allocation_failure(const std::string& text);
  static ParvelinError no_evictable_slot();
  static ParvelinError io(const std::string& path, const std::string& message);
  static ParvelinError io(const io::FileIoError& error) { return io(error.path, error.message); }
  static ParvelinError hip(const std::string& call, int32_t code, const std::string& text);
  static ParvelinError load_failed(uint64_t chunk_id, const std::string& text);
};

template <class T>
using ParvelinResult = Result<T, ParvelinError>;

// Ends the process with |message|: used where an exception would leave a lock's data broken.
[[noreturn]] void fatal(const char* message);

}  // namespace parvelin::mem
