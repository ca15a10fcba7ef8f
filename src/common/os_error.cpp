#include "common/os_error.h"

#include <string.h>

namespace parvelin {

std::string os_error_text(int errno_value) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errno_value, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errno_value) + ")";
}

}  // namespace parvelin
