#include "url/query.hpp"

#include "url/percent.hpp"

namespace quillmere::url {

QueryValues parseQuery(std::string_view rawQuery) {
    QueryValues values;
    while (!rawQuery.empty()) {
        std::string_view pair = rawQuery;
        const auto amp = rawQuery.find('&');
        if (amp == std::string_view::npos) {
            rawQuery = {};
        } else {
            pair = rawQuery.substr(0, amp);
            rawQuery.remove_prefix(amp + 1);
        }
        // ";" used to separate pairs too; a pair holding one is ambiguous
        // between the two readings, so it is dropped rather than guessed at.
        if (pair.find(';') != std::string_view::npos || pair.empty()) continue;

        std::string_view rawName = pair;
        std::string_view rawValue;
        if (const auto eq = pair.find('='); eq != std::string_view::npos) {
            rawName = pair.substr(0, eq);
            rawValue = pair.substr(eq + 1);
        }
        auto name = unescapeQueryComponent(rawName);
        if (!name) continue;
        auto value = unescapeQueryComponent(rawValue);
        if (!value) continue;
        values[std::move(*name)].push_back(std::move(*value));
    }
    return values;
}

std::string encodeQuery(const QueryValues& values) {
    std::string out;
    for (const auto& [name, list] : values) {
        const std::string escapedName = escapeQueryComponent(name);
        for (const auto& value : list) {
            if (!out.empty()) out += '&';
            out += escapedName;
            out += '=';
            out += escapeQueryComponent(value);
        }
    }
    return out;
}

}  // namespace quillmere::url
