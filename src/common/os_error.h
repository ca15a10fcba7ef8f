// Operating-system errors in the system's fixed form "<description> (os error N)".
#pragma once

#include <string>

namespace parvelin {

std::string os_error_text(int errno_value);

}  // namespace parvelin
