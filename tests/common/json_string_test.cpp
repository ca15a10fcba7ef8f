#include "common/json_string.h"

#include <gtest/gtest.h>

#include "common/text.h"

namespace parvelin {
namespace {

std::string json_text_of(std::string_view bytes) {
  std::string out;
  append_json_string(out, bytes);
  return out;
}

TEST(JsonString, EscapesControlsAndReplacesIllFormedUtf8) {
  const struct {
    const char* name;
    std::string bytes;
    std::string written;
  } cases[] = {
      {"escapes", std::string("q\" b\\ \b\f\n\r\t \x01\x1f\x7f /\0", 18),
       "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f /\\u0000\""},
      {"valid UTF-8 is copied", "\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80",
       "\"\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80\""},
      {"byte FF",
       "a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"cut at the end", "ok \xE4\xB8", "\"ok \xEF\xBF\xBD\""},
      {"cut before an escape", "\xE4\xB8\"", "\"\xEF\xBF\xBD\\\"\""},
      {"lone continuation bytes", "\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong slash", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong three bytes", "\xE0\x80\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string written = json_text_of(c.bytes);
    EXPECT_EQ(written, c.written);
    EXPECT_TRUE(is_valid_utf8(written));
  }
}

}  // namespace
}  // namespace parvelin
