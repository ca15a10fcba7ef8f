// Whether an expert of a layer is resident in the expert cache, as cache-aware routing sees it.
#pragma once

#include <cstdint>
#include <span>

namespace parvelin::car {

class ResidencyProbe {
 public:
  virtual ~ResidencyProbe() = default;
  virtual bool is_resident(int32_t layer, int32_t expert) const = 0;
};

// A view of one layer's residency map (one byte per expert, non-zero when resident). The layer
// argument is ignored: the map already belongs to the layer being routed.
class MapResidencyProbe final : public ResidencyProbe {
 public:
  explicit MapResidencyProbe(std::span<const uint8_t> map) : map_(map) {}
  bool is_resident(int32_t /*layer*/, int32_t expert) const override {
    return expert >= 0 && static_cast<size_t>(expert) < map_.size() && map_[expert] != 0;
  }

 private:
  std::span<const uint8_t> map_;
};

}  // namespace parvelin::car
