/*
 * Encodes and decodes protocol-buffer fields in flat byte strings. On the writing side the field
 * methods put out a key and then the value, appending to one growing buffer. On the reading side
 * each call to next consumes one key with its value and moves the position on, so callers test
 * done() first; at the end of the data next reports a cut-off number. Packed lists use the same
 * varint decoder on a field's payload.
 */
#include "pkg/cpprof/proto_wire.hpp"

namespace ombrix::cpprof {
namespace {

// Equals 536870911, so a number that passes this limit also fits the int in ProtoField.
constexpr std::uint64_t kMaxFieldNumber = (1u << 29) - 1;

Error unreadable(std::string_view what) {
  return Error{"unreadable profile data: " + std::string(what)};
}

// Each byte carries seven bits, lowest group first, and a set top bit announces another byte: AC
// 02 gives 0x2C + (2 << 7) = 300. `pos` ends up just past the last byte consumed, also on failure.
Result<std::uint64_t> readVarintAt(std::string_view data, std::size_t& pos) {
  std::uint64_t value = 0;
  // Ten groups of seven bits cover 64 bits, and the bound keeps the shift at 63 or less, within
  // the width of the type.
  for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
    if (pos >= data.size())
      return std::unexpected(unreadable("a number is cut off by the end of the data"));
    const auto byte = static_cast<unsigned char>(data[pos++]);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return std::unexpected(unreadable("a number runs on past ten bytes"));
}

}  // namespace

// For 300 the loop writes 0x2C | 0x80 = AC and leaves 2, which ends the number as 02. Zero still
// takes one byte.
void ProtoWriter::varint(std::uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

void ProtoWriter::key(int field, WireType type) {
  varint((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(type));
}

void ProtoWriter::uint64Field(int field, std::uint64_t v) {
  if (v == 0) return;
  key(field, WireType::kVarint);
  varint(v);
}

void ProtoWriter::bytesField(int field, std::string_view bytes) {
  key(field, WireType::kLen);
  varint(bytes.size());
  out_.append(bytes);
}

void ProtoWriter::packedUint64(int field, std::span<const std::uint64_t> values) {
  if (values.empty()) return;
  // The length in bytes has to precede the payload and is known only after encoding, so the values
  // go into a writer of their own first.
  ProtoWriter payload;
  for (auto v : values) payload.varint(v);
  bytesField(field, payload.bytes());
}

void ProtoWriter::packedInt64(int field, std::span<const std::int64_t> values) {
  if (values.empty()) return;
  ProtoWriter payload;
  // The cast keeps the two's complement bits, so a negative value takes the full ten bytes.
  for (auto v : values) payload.varint(static_cast<std::uint64_t>(v));
  bytesField(field, payload.bytes());
}

Result<std::uint64_t> ProtoReader::readVarint() {
  return readVarintAt(data_, pos_);
}

Result<ProtoField> ProtoReader::next() {
  auto key = readVarint();
  if (!key) return std::unexpected(key.error());
  ProtoField f;
  const std::uint64_t number = *key >> 3;
  // Checked before the cast to int, which could otherwise change a larger number.
  if (number == 0 || number > kMaxFieldNumber)
    return std::unexpected(unreadable("a field number outside 1 to 2^29-1"));
  f.number = static_cast<int>(number);
  const auto type = *key & 7;
  std::size_t skip = 0;
  switch (type) {
    case 0: {
      auto v = readVarint();
      if (!v) return std::unexpected(v.error());
      f.type = WireType::kVarint;
      f.varint = *v;
      return f;
    }
    case 2: {
      auto len = readVarint();
      if (!len) return std::unexpected(len.error());
      // pos_ never exceeds the size, so this subtraction cannot wrap, whereas pos_ + *len could
      // for a huge length.
      if (*len > data_.size() - pos_)
        return std::unexpected(unreadable("a field runs past the end of the data"));
      f.type = WireType::kLen;
      // A view into the reader's input, not a copy: it is valid only as long as that data.
      f.bytes = data_.substr(pos_, *len);
      pos_ += *len;
      return f;
    }
    case 1:
      f.type = WireType::kFixed64;
      skip = 8;
      break;
    case 5:
      f.type = WireType::kFixed32;
      skip = 4;
      break;
    default:
      return std::unexpected(unreadable("a field in an encoding this reader does not know"));
  }
  if (skip > data_.size() - pos_)
    return std::unexpected(unreadable("a field runs past the end of the data"));
  pos_ += skip;
  return f;
}

// Values read before an error stay in `out`.
Result<void> appendRepeatedUint64(const ProtoField& f, std::vector<std::uint64_t>& out) {
  if (f.type == WireType::kVarint) {
    out.push_back(f.varint);
    return {};
  }
  if (f.type != WireType::kLen)
    return std::unexpected(unreadable("a number list that is neither packed nor a single number"));
  // A packed run is a sequence of bare varints.
  std::size_t pos = 0;
  while (pos < f.bytes.size()) {
    auto v = readVarintAt(f.bytes, pos);
    if (!v) return std::unexpected(v.error());
    out.push_back(*v);
  }
  return {};
}

// Decodes into `raw` first, so `out` is left untouched when the field is bad.
Result<void> appendRepeatedInt64(const ProtoField& f, std::vector<std::int64_t>& out) {
  std::vector<std::uint64_t> raw;
  auto ok = appendRepeatedUint64(f, raw);
  if (!ok) return ok;
  for (auto v : raw) out.push_back(static_cast<std::int64_t>(v));
  return {};
}

}  // namespace ombrix::cpprof
