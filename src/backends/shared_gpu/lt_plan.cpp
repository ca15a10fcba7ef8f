#include "backends/shared_gpu/lt_plan.h"

namespace parvelin::shared_gpu {

void hipblaslt_cleanup(GlmLtPlan& plan) {
  if (plan.desc != nullptr) hipblasLtMatmulDescDestroy(plan.desc);
  plan.desc = nullptr;
  for (hipblasLtMatrixLayout_t* layout : {&plan.a, &plan.b, &plan.c, &plan.d}) {
    if (*layout != nullptr) hipblasLtMatrixLayoutDestroy(*layout);
    *layout = nullptr;
  }
}

}  // namespace parvelin::shared_gpu
