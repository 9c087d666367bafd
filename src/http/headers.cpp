/*
 * Normalises header names and compares header values. Every Headers method passes the name through
 * canonicalHeaderKey, so "content-type" and "CONTENT-TYPE" reach the same map entry. Case folding
 * is ASCII only.
 */
#include "http/headers.hpp"

#include <algorithm>

namespace quillmere::http {
namespace {

bool isTokenChar(unsigned char c) {
    static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
    // Printable ASCII other than the separators is accepted. Space, tab, DEL and bytes at or above
    // 0x80 are not.
    return c > 0x20 && c < 0x7f && kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

char lower(char c) {
    // The mapping is independent of locale, and bytes outside A–Z pass through unchanged.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
    std::string out(name);
    // A name such as "x y" comes back exactly as given. An empty name passes all_of and comes back
    // empty.
    if (!std::all_of(name.begin(), name.end(),
                     [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) {
        return out;
    }
    bool startOfWord = true;
    for (char& c : out) {
        c = startOfWord ? upper(c) : lower(c);
        // For example, "x-FOO-bar" becomes "X-Foo-Bar" and "--a" becomes "--A".
        startOfWord = c == '-';
    }
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

bool hasToken(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        auto comma = value.find(',');
        // Each element is trimmed of spaces and tabs, so "keep-alive, Upgrade" holds "upgrade". An
        // empty element never matches a non-empty token.
        if (equalFold(trimSpace(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

void Headers::add(std::string_view name, std::string value) {
    // add appends to the name's values, while set below replaces them all with one.
    fields_[canonicalHeaderKey(name)].push_back(std::move(value));
}

void Headers::set(std::string_view name, std::string value) {
    fields_[canonicalHeaderKey(name)] = {std::move(value)};
}

void Headers::remove(std::string_view name) {
    fields_.erase(canonicalHeaderKey(name));
}

bool Headers::has(std::string_view name) const {
    return fields_.contains(canonicalHeaderKey(name));
}

std::string_view Headers::get(std::string_view name) const {
    auto* list = values(name);
    return list && !list->empty() ? std::string_view(list->front()) : std::string_view();
}

const std::vector<std::string>* Headers::values(std::string_view name) const {
    auto it = fields_.find(canonicalHeaderKey(name));
    return it == fields_.end() ? nullptr : &it->second;
}

}  // namespace quillmere::http
