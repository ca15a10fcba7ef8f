/*
 * Checks request-id formatting: the UUID v4 version and variant bits are forced whatever the
 * random bytes are, and completion and tool-call ids carry their prefixes ahead of 32 lowercase
 * hex digits.
 */
#include "serve/api/request_id.h"

#include <gtest/gtest.h>

#include <regex>

namespace parvelin::serve {
namespace {

TEST(RequestId, VersionAndVariantBitsAreSet) {
  // With every bit set, the forced variant bits show as b where f would be.
  std::array<uint8_t, 16> ones;
  ones.fill(0xFF);
  EXPECT_EQ(uuid_v4_simple(ones), "ffffffffffff4fffbfffffffffffffff");
  EXPECT_EQ(uuid_v4_simple({}), "00000000000040008000000000000000");
}

TEST(RequestId, IdsHaveTheirPrefixAndDiffer) {
  const std::regex uuid_form("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  const std::string a = new_completion_id();
  const std::string b = new_completion_id();
  const std::string call = new_tool_call_id();
  ASSERT_TRUE(a.starts_with("chatcmpl-"));
  ASSERT_TRUE(call.starts_with("call_"));
  EXPECT_TRUE(std::regex_match(a.substr(9), uuid_form)) << a;
  EXPECT_TRUE(std::regex_match(call.substr(5), uuid_form)) << call;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace parvelin::serve
