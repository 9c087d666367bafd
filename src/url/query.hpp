#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::url {

// Query names with their values in order; names sort in byte order.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// Splits at "&", each pair at its first "="; names and values are decoded
// ("+" becomes a space). Pairs holding ";" or a bad escape are dropped, and so
// are empty pairs; a name without "=" gets one empty value.
QueryValues parseQuery(std::string_view rawQuery);

// Names in byte order, each value as name=value, joined with "&"; names and
// values escaped with escapeQueryComponent.
std::string encodeQuery(const QueryValues& values);

}  // namespace quillmere::url
