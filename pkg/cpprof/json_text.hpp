#pragma once
// Just enough JSON writing for trace events: strings escaped into valid UTF-8 JSON, and
// objects built field by field.
#include <cstdint>
#include <string>
#include <string_view>

namespace ombrix::cpprof {

// The text as a JSON string literal, quotes included. Control characters are escaped and
// bytes that are not valid UTF-8 become U+FFFD, so any input gives strict JSON.
std::string jsonString(std::string_view text);

// Microseconds with nanosecond precision: "12.345".
std::string jsonMicros(std::int64_t nanos);

class JsonObject {
 public:
  JsonObject& text(std::string_view key, std::string_view value);
  JsonObject& number(std::string_view key, std::int64_t value);
  // A value that is already JSON (a nested object or a formatted number).
  JsonObject& raw(std::string_view key, std::string_view json);
  std::string str() const { return out_ + "}"; }

 private:
  void key(std::string_view k);
  std::string out_ = "{";
};

}  // namespace ombrix::cpprof
