#include "belady.h"

#include <cstddef>
#include <iterator>
#include <limits>
#include <set>
#include <unordered_map>

namespace parvelin::bench {

BeladyResult belady(const std::vector<int32_t>& accesses, uint64_t capacity) {
  const size_t n = accesses.size();
  constexpr size_t kNever = std::numeric_limits<size_t>::max();
  std::vector<size_t> next_use(n, kNever);
  std::unordered_map<int32_t, size_t> last_seen;
  for (size_t i = n; i-- > 0;) {
    auto it = last_seen.find(accesses[i]);
    next_use[i] = it == last_seen.end() ? kNever : it->second;
    last_seen[accesses[i]] = i;
  }
  BeladyResult result;
  std::set<std::pair<size_t, int32_t>> by_next_use;  // (next use, id), farthest last
  std::unordered_map<int32_t, size_t> resident;      // id -> its key in by_next_use
  for (size_t i = 0; i < n; ++i) {
    const int32_t id = accesses[i];
    ++result.accesses;
    auto it = resident.find(id);
    if (it != resident.end()) {
      ++result.hits;
      by_next_use.erase({it->second, id});
    } else if (resident.size() >= capacity) {
      auto victim = std::prev(by_next_use.end());
      resident.erase(victim->second);
      by_next_use.erase(victim);
    }
    resident[id] = next_use[i];
    by_next_use.insert({next_use[i], id});
  }
  return result;
}

}  // namespace parvelin::bench
