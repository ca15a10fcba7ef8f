/*
 * Picks protected experts greedily by best share, and collects the distinct experts of a chunk's
 * routes.
 */
#include "backends/common/prefill_route_picks.h"

namespace parvelin::backends {

int32_t pick_protected_experts(ExpertFlags& protect, const ExpertFlags& candidates,
                               const ExpertShares& best_share, int32_t count, int32_t experts) {
  const int32_t limit = std::min(experts, kRouteTable);
  int32_t picked = 0;
  for (; picked < count; ++picked) {
    int32_t best = -1;
    float share = -1.0f;
    for (int32_t id = 0; id < limit; ++id) {
      if (candidates[size_t(id)] && !protect[size_t(id)] && best_share[size_t(id)] > share) {
        share = best_share[size_t(id)];
        best = id;
      }
    }
    // Stops early once no unprotected candidate is left.
    if (best < 0) break;
    protect[size_t(best)] = true;
  }
  return picked;
}

int32_t collect_route_experts(const int32_t* ids, size_t count,
                              std::array<int32_t, kRouteTable>& out) {
  ExpertFlags seen{};
  int32_t found = 0;
  for (size_t i = 0; i < count; ++i) {
    const int32_t id = ids[i];
    if (id < 0) continue;
    // Ids below 256 are deduplicated through the flag table; larger ids are searched for in what
    // was already written.
    if (id < kRouteTable ? seen[size_t(id)] : route_contains(id, out.data(), found)) continue;
    // Checked after the duplicate test, so repeats never end the scan; only a new 257th distinct
    // id does.
    if (found == kRouteTable) break;
    if (id < kRouteTable) seen[size_t(id)] = true;
    out[size_t(found++)] = id;
  }
  return found;
}

}  // namespace parvelin::backends
