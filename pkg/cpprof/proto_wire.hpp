#pragma once
// The protocol-buffer wire format, as much of it as profile.proto needs: varints,
// length-delimited fields and packed repeated scalars, written and read.
//
//   key    = varint(field_number << 3 | wire_type)
//   type 0 = varint value      type 2 = varint length, then that many bytes
//   types 1 and 5 (fixed 8 and 4 bytes) are only skipped when read.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/httpserver/error.hpp"

namespace ombrix::cpprof {

using Error = httpserver::Error;
template <typename T>
using Result = httpserver::Result<T>;

enum class WireType : std::uint8_t { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

inline constexpr std::size_t kMaxVarintBytes = 10;

class ProtoWriter {
 public:
  void varint(std::uint64_t v);
  void key(int field, WireType type);
  // Omits the field when the value is zero, as proto3 does for defaults.
  void uint64Field(int field, std::uint64_t v);
  void int64Field(int field, std::int64_t v) { uint64Field(field, static_cast<std::uint64_t>(v)); }
  void boolField(int field, bool v) { uint64Field(field, v ? 1 : 0); }
  // Always written, even when empty (strings in the string table, embedded messages).
  void bytesField(int field, std::string_view bytes);
  void packedUint64(int field, std::span<const std::uint64_t> values);
  void packedInt64(int field, std::span<const std::int64_t> values);

  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// One field as read from a message.
struct ProtoField {
  int number = 0;
  WireType type = WireType::kVarint;
  std::uint64_t varint = 0;  // the value for type 0
  std::string_view bytes;    // the payload for type 2
};

class ProtoReader {
 public:
  explicit ProtoReader(std::string_view data) : data_(data) {}
  bool done() const { return pos_ >= data_.size(); }
  // Reads the next field; fixed-width fields come back with their bytes skipped.
  Result<ProtoField> next();

 private:
  Result<std::uint64_t> readVarint();
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Appends the values of a repeated scalar field, packed or not.
Result<void> appendRepeatedUint64(const ProtoField& f, std::vector<std::uint64_t>& out);
Result<void> appendRepeatedInt64(const ProtoField& f, std::vector<std::int64_t>& out);

}  // namespace ombrix::cpprof
