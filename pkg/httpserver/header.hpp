#pragma once
// A header map: canonical names, several values per name in the order they were added.
// Kept as a flat list because a message carries few fields; writing sorts it by name.
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::httpserver {

// "content-type" -> "Content-Type"; a name with a byte that is not a token character stays as is.
std::string canonicalHeaderKey(std::string_view name);
bool isTokenChar(unsigned char c);
bool isToken(std::string_view s);

class Header {
 public:
  struct Field {
    std::string name;  // canonical
    std::string value;
  };

  // First value of the field, or empty text when absent.
  std::string_view get(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of the field.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  void clear() { fields_.clear(); }
  bool empty() const { return fields_.empty(); }

  // Adds a field whose name is already canonical (the request reader's fast path).
  void addCanonical(std::string name, std::string value) {
    fields_.push_back({std::move(name), std::move(value)});
  }
  const std::vector<Field>& fields() const { return fields_; }
  std::vector<Field>& fields() { return fields_; }

 private:
  std::vector<Field> fields_;
};

}  // namespace ombrix::httpserver
