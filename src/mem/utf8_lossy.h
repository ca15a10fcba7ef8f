// Text from bytes that should be UTF-8: each invalid sequence becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace parvelin::mem {

std::string utf8_lossy(std::string_view bytes);

}  // namespace parvelin::mem
