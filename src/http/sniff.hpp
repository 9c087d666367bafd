#pragma once

#include <string_view>

namespace quillmere::http {

// The Content-Type for a body by the WHATWG MIME Sniffing Standard, looking at
// no more than the first 512 bytes; "application/octet-stream" when nothing
// matches.
std::string_view detectContentType(std::string_view body);

}  // namespace quillmere::http
