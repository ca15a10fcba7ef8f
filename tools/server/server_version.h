// The server's version texts, fixed when the program is built.
#pragma once

#include <string>

namespace parvelin::server {

// The package version: a three-part dotted number.
const std::string& server_version();

// "<version> (git <40 hex digits>) linux-x86_64/gfx1152 ROCm <tool-chain version>".
const std::string& long_version();

}  // namespace parvelin::server
