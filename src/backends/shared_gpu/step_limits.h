// How many routed experts one token's step can run on the device: the GPU context's expert
// address and weight tables have this many entries. The model loads refuse an image that asks
// for more.
#pragma once

namespace parvelin::shared_gpu {

inline constexpr int kMaxStepExperts = 10;

}  // namespace parvelin::shared_gpu
