#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::http {

// "content-type" -> "Content-Type": upper case at the start and after each
// hyphen, lower case elsewhere. Names holding a byte that is not a token
// character are returned unchanged, since they cannot be normalised safely.
std::string canonicalHeaderKey(std::string_view name);

// Case-insensitive: "content-type" and "Content-Type" are the same field.
bool equalFold(std::string_view a, std::string_view b);

// True when the comma-separated list `value` holds `token` (case-insensitive).
bool hasToken(std::string_view value, std::string_view token);

// A header set: canonical names, each with its values in order. Iteration
// is in byte order of names, which is also the order fields are written in.
class Headers {
  public:
    using Map = std::map<std::string, std::vector<std::string>>;

    void add(std::string_view name, std::string value);
    void set(std::string_view name, std::string value);
    void remove(std::string_view name);
    bool has(std::string_view name) const;
    // First value, or empty text.
    std::string_view get(std::string_view name) const;
    const std::vector<std::string>* values(std::string_view name) const;

    Map::const_iterator begin() const { return fields_.begin(); }
    Map::const_iterator end() const { return fields_.end(); }
    bool empty() const { return fields_.empty(); }

  private:
    Map fields_;
};

}  // namespace quillmere::http
