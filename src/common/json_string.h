// The one way every JSON text of the system writes a string, so that each of them (server bodies
// and stream chunks, benchmark reports, perplexity lines) is valid UTF-8 whatever bytes it was
// given: generated text may end inside a character, and a request may quote ill-formed bytes.
//
// Escapes: quotation mark and backslash; \b \t \n \f \r; \u00xx (lower-case hexadecimal) for the
// other bytes below 0x20. Every other character, DEL and non-ASCII included, is copied as UTF-8.
// Ill-formed sequences become U+FFFD, one per maximal subpart, as lossy_utf8 does.
#pragma once

#include <string>
#include <string_view>

namespace parvelin {

// Appends `bytes` to `out` as one quoted JSON string.
void append_json_string(std::string& out, std::string_view bytes);

}  // namespace parvelin
