/*
 * Pins the wire format to exact bytes. Writer output is compared as hex text and reader input is
 * spelled out byte by byte, so neither side is checked merely against the other. Broken input must
 * give the exact error text, and the list helpers are fed hand-made fields without a reader.
 */
#include "pkg/cpprof/proto_wire.hpp"

#include <gtest/gtest.h>

namespace ombrix::cpprof {
namespace {

// The loop variable is unsigned because a plain char may be negative from 0x80 up, and the shift
// would then give a negative index.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(ProtoWriter, EncodesVarintsAsTheWireFormatDefines) {
  struct Case {
    std::uint64_t value;
    const char* want;
  };
  // The last value has all 64 bits set: nine bytes carry 63 of them and the tenth, 01, the one
  // left over.
  const Case cases[] = {
      {1, "01"},
      {300, "AC 02"},
      {10'000'000, "80 AD E2 04"},
      {30'000'000, "80 87 A7 0E"},
      {static_cast<std::uint64_t>(-1), "FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& c : cases) {
    ProtoWriter w;
    w.varint(c.value);
    EXPECT_EQ(hex(w.bytes()), c.want) << c.value;
  }
}

TEST(ProtoWriter, OmitsZeroScalarsButKeepsEmptyBytes) {
  ProtoWriter w;
  w.uint64Field(1, 0);
  w.int64Field(2, -1);
  w.bytesField(6, "");
  w.packedUint64(1, std::vector<std::uint64_t>{2, 1});
  // The zero field leaves no trace. Key 10 is field 2 as a varint, followed by ten bytes for -1;
  // 32 00 is field 6 with length 0; 0A 02 02 01 is field 1 with a two-byte payload holding 2 and
  // 1.
  EXPECT_EQ(hex(w.bytes()), "10 FF FF FF FF FF FF FF FF FF 01 32 00 0A 02 02 01");
}

TEST(ProtoReader, ReadsAndSkipsEveryKnownWireType) {
  // field 1 varint 150, field 2 fixed64, field 3 bytes "hi", field 4 fixed32, field 5 varint 1
  const std::string data(
      "\x08\x96\x01\x11\x01\x02\x03\x04\x05\x06\x07\x08\x1a\x02hi"
      "\x25\x01\x02\x03\x04\x28\x01",
      23);
  // The key bytes are 08, 11, 1A, 25 and 28, each being number << 3 | type; 0x25, for instance, is
  // field 4 with type 5. The value bytes 96 01 give 0x16 + 128 = 150.
  ProtoReader r(data);
  std::vector<int> numbers;
  while (!r.done()) {
    auto f = r.next();
    ASSERT_TRUE(f) << f.error().text;
    numbers.push_back(f->number);
    if (f->number == 1) {
      EXPECT_EQ(f->varint, 150u);
    }
    if (f->number == 3) {
      EXPECT_EQ(f->bytes, "hi");
    }
    if (f->number == 5) {
      EXPECT_EQ(f->varint, 1u);
    }
  }
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(ProtoReader, RejectsBrokenInput) {
  const std::string cutOff = "a number is cut off by the end of the data";
  const std::string pastEnd = "a field runs past the end of the data";
  // The explicit lengths matter for the last case, whose leading zero byte would otherwise end the
  // string at once. In the second case the ten FF bytes use up the limit before the closing 01 is
  // reached.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\x08", 1), cutOff},  // value missing
      {std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12),
       "a number runs on past ten bytes"},
      {std::string("\x1a\x05hi", 4), pastEnd},  // length beyond the end
      {std::string("\x0b", 1),                  // group start: obsolete
       "a field in an encoding this reader does not know"},
      {std::string("\x11\x01\x02", 3), pastEnd},  // fixed64 truncated
      {std::string("\x00\x01", 2), "a field number outside 1 to 2^29-1"},
  };
  for (const auto& [data, want] : cases) {
    ProtoReader r(data);
    const auto f = r.next();
    ASSERT_FALSE(f) << hex(data);
    EXPECT_EQ(f.error().text, "unreadable profile data: " + want) << hex(data);
  }
}

// Both calls append to the same vector, so -5 from the single number stays in front of 3 and
// 30'000'000 from the packed run.
TEST(RepeatedScalars, AcceptPackedAndUnpackedForms) {
  std::vector<std::int64_t> values;
  ProtoField unpacked{2, WireType::kVarint, static_cast<std::uint64_t>(-5), {}};
  ASSERT_TRUE(appendRepeatedInt64(unpacked, values));
  ProtoField packed{2, WireType::kLen, 0, std::string_view("\x03\x80\x87\xA7\x0E", 5)};
  ASSERT_TRUE(appendRepeatedInt64(packed, values));
  EXPECT_EQ(values, (std::vector<std::int64_t>{-5, 3, 30'000'000}));

  // 0x80 announces a further byte that the payload does not have.
  ProtoField truncated{2, WireType::kLen, 0, std::string_view("\x80", 1)};
  EXPECT_FALSE(appendRepeatedInt64(truncated, values));
  ProtoField fixed{2, WireType::kFixed64, 0, {}};
  const auto r = appendRepeatedInt64(fixed, values);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "unreadable profile data: a number list that is neither packed nor a single number");
}

}  // namespace
}  // namespace ombrix::cpprof
