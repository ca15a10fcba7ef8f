/*
 * Checks that `describe_model` builds a model summary from a registered backend's descriptor and
 * its model family. Names and architecture come from the descriptor, and the metadata prefix,
 * special tokens and leading dense layers come from the family.
 */
#include "launch/model_summary.h"

#include <gtest/gtest.h>

#include "backends/registry.h"
#include "engine/backend_registry.h"

namespace parvelin::launch {
namespace {

TEST(ModelSummary, QwenBackendExpectsItsPublishedNameAndArchitecture) {
  // Takes the last registry entry as the Qwen backend, so this test depends on the registry's
  // order.
  const BackendDescriptor& qwen = backend_registry().back()->descriptor();
  auto summary = describe_model(model::qwen35moe_family(), qwen);
  EXPECT_EQ(summary.display_name, "Qwen/Qwen3.6-35B-A3B");
  EXPECT_EQ(summary.architecture, "qwen35moe");
}

TEST(ModelSummary, EveryBackendIsDescribedByItsDescriptorAndFamily) {
  for (const BackendFactory* factory : backend_registry()) {
    const BackendDescriptor& d = factory->descriptor();
    // Every descriptor must name a family that the lookup knows, or the test fails for that
    // backend.
    auto family = model::model_family_by_name(d.model_family);
    ASSERT_TRUE(family) << d.model_family;
    auto summary = describe_model(**family, d);
    EXPECT_EQ(summary.display_name, d.display_name);
    EXPECT_EQ(summary.architecture, d.architecture);
    EXPECT_EQ(summary.metadata_prefix, (*family)->metadata_prefix());
    EXPECT_EQ(summary.special_tokens, (*family)->special_tokens());
    EXPECT_EQ(summary.leading_dense_layers, (*family)->leading_dense_layers());
  }
}

}  // namespace
}  // namespace parvelin::launch
