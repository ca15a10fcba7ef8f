// The offline optimal replacement policy: on a miss with a full cache, evict the resident item
// whose next use lies farthest in the future.
#pragma once

#include <cstdint>
#include <vector>

namespace parvelin::bench {

struct BeladyResult {
  uint64_t accesses = 0;
  uint64_t hits = 0;
};

// |accesses| is one layer's sequence of expert ids; |capacity| slots.
BeladyResult belady(const std::vector<int32_t>& accesses, uint64_t capacity);

}  // namespace parvelin::bench
