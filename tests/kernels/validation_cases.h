// A table of validation cases: each call either passes (status 0, one launch) or fails its first
// check with status 1, the message behind "input validation: " and no launch.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>

#include "catalog_test_support.h"

namespace parvelin::kernels::testing {

struct MessageCase {
  const char* what;
  std::function<CatalogStatus(KernelCatalogHandle)> call;
  const char* message;  // nullptr: the call is valid
};

inline void expect_validation_messages(std::span<const MessageCase> cases) {
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.what);
    RecordOnly record;
    const CatalogStatus status = c.call(catalog_handle());
    const auto launches = record.take();
    if (c.message == nullptr) {
      EXPECT_EQ(status, 0) << last_error_text();
      EXPECT_EQ(launches.size(), 1u);
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(last_error_text(), std::string("input validation: ") + c.message);
      EXPECT_TRUE(launches.empty());
    }
  }
}

}  // namespace parvelin::kernels::testing
