// The calling thread's last-error text of the kernel catalog. One slot per thread, created on
// first use; a store replaces the previous text and nothing ever empties it.
#pragma once

#include <string>
#include <string_view>

namespace parvelin::kernels {

// The bytes in order with every NUL byte replaced by a backslash and "0", so that the text can
// travel as a NUL-terminated string.
std::string escape_nul_bytes(std::string_view bytes);

// Stores an already escaped text in the calling thread's slot.
void store_catalog_last_error(std::string text);
// Escapes and stores a message.
void set_last_error(std::string_view message);
// The slot's text, or nullptr when nothing was ever stored on this thread.
const char* catalog_last_error();

}  // namespace parvelin::kernels
