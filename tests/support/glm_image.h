// The synthetic image writers live in src/synth, where the demo program links them too; tests
// keep naming them from parvelin::testing.
#pragma once

#include "synth/glm_image.h"

namespace parvelin::testing {
using namespace parvelin::synth;
}  // namespace parvelin::testing
