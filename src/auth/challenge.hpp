#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quillmere::auth {

using ChallengeParameters = std::map<std::string, std::string>;

// Splits a Bearer challenge into its parameters. A plain splitter: only the
// exact "Bearer " prefix is recognised, commas split even inside quotes,
// quotes are stripped from the ends of values, later names win.
ChallengeParameters parseAuthenticate(std::string_view header);

}  // namespace quillmere::auth
