// What RFC 9112 asks of a request's line and headers before any route sees them: the path its
// target names.
#pragma once

#include <string>
#include <string_view>

namespace parvelin::serve {

// The path of an origin-form target ("/v1/models?x") or of an absolute-form one
// ("http://127.0.0.1:8099/v1/models?x"), without the query; an absolute form without a path
// names "/".
std::string target_path(std::string_view target);

}  // namespace parvelin::serve
