// profile.proto bytes -> Profile. Strings are referred to by index and the string table may
// come anywhere in the message (writers usually put it last), so a first pass collects the
// table and a second pass reads everything else, resolving indices as it goes.
#include <functional>

#include "pkg/cpprof/profile_codec.hpp"
#include "pkg/cpprof/profile_fields.hpp"

namespace ombrix::cpprof {
namespace {

// Puts the common prefix on the decoder's own errors. Errors from ProtoReader pass through
// eachField unchanged, so they have to carry their prefix already.
Error unreadable(std::string_view what) {
  return Error{"unreadable profile data: " + std::string(what)};
}

// Good for one decode call, since that moves p_ out and leaves strings_ filled. The message
// methods all loop through eachField and write straight into an element of p_; on an error the
// half-filled profile is dropped with the decoder. Nesting is at most three messages deep, as in
// profile, sample, label, because unknown fields are not descended into.
class Decoder {
 public:
  Result<Profile> decode(std::string_view bytes);

 private:
  using FieldFn = std::function<Result<void>(const ProtoField&)>;
  static Result<void> eachField(std::string_view bytes, const FieldFn& fn);
  static Result<void> needVarint(const ProtoField& f);
  Result<void> ref(std::string& target, std::uint64_t index) const;
  Result<void> readStringTable(std::string_view bytes);

  Result<void> profileField(const ProtoField& f);
  Result<void> valueType(std::string_view bytes, ValueType& out);
  Result<void> sample(std::string_view bytes, Sample& out);
  Result<void> label(std::string_view bytes, Label& out);
  Result<void> mapping(std::string_view bytes, Mapping& out);
  Result<void> location(std::string_view bytes, Location& out);
  Result<void> line(std::string_view bytes, Line& out);
  Result<void> function(std::string_view bytes, Function& out);

  Profile p_;
  // Views, not copies: the input bytes must outlive the decode call. ref copies the characters
  // when it assigns to a string of the profile.
  std::vector<std::string_view> strings_;
};

// Calls fn on the fields in wire order and stops at the first error, from the reader or from fn.
// Empty bytes are a success without any call, so an empty nested message leaves its target at the
// defaults. A single-valued field that occurs twice keeps the later value.
Result<void> Decoder::eachField(std::string_view bytes, const FieldFn& fn) {
  ProtoReader r(bytes);
  while (!r.done()) {
    auto f = r.next();
    if (!f) return std::unexpected(f.error());
    if (auto ok = fn(*f); !ok) return ok;
  }
  return {};
}

// Meant for fields that are a single number or string index. Repeated numbers do not come through
// here, since they may also arrive packed.
Result<void> Decoder::needVarint(const ProtoField& f) {
  if (f.type != WireType::kVarint)
    return std::unexpected(unreadable("a known field in the wrong encoding"));
  return {};
}

// Unknown fields are skipped; known ones of the wrong wire type are an error.
#define OMBRIX_VARINT(f) \
  if (auto ok = needVarint(f); !ok) return ok

Result<void> Decoder::valueType(std::string_view bytes, ValueType& out) {
  return eachField(bytes, [&](const ProtoField& f) -> Result<void> {
    namespace n = field::value_type;
    if (f.number != n::kType && f.number != n::kUnit) return {};
    // The number test has to come first, or an unknown field of another wire type would be refused
    // instead of skipped. The macro returns from the lambda, and eachField hands the error on.
    OMBRIX_VARINT(f);
    return ref(f.number == n::kType ? out.type : out.unit, f.varint);
  });
}

Result<void> Decoder::label(std::string_view bytes, Label& out) {
  return eachField(bytes, [&](const ProtoField& f) -> Result<void> {
    namespace n = field::label;
    // The numbers 1 to 4 have no gaps, so after this test the default case below can only be
    // kNumUnit. A new label field needs both the range and the switch changed.
    if (f.number < n::kKey || f.number > n::kNumUnit) return {};
    OMBRIX_VARINT(f);
    switch (f.number) {
      case n::kKey:
        return ref(out.key, f.varint);
      case n::kStr:
        return ref(out.str, f.varint);
      case n::kNum:
        // Negative numbers travel as 64-bit two's complement: -1 arrives as 0xFFFFFFFFFFFFFFFF and
        // the cast turns it back into -1.
        out.num = static_cast<std::int64_t>(f.varint);
        break;
      default:
        return ref(out.numUnit, f.varint);
    }
    return {};
  });
}

Result<void> Decoder::sample(std::string_view bytes, Sample& out) {
  return eachField(bytes, [&](const ProtoField& f) -> Result<void> {
    namespace n = field::sample;
    // Accepts packed and unpacked data alike and appends, so a stack sent as several fields is put
    // together in wire order.
    if (f.number == n::kLocationId) return appendRepeatedUint64(f, out.locationIds);
    if (f.number == n::kValue) return appendRepeatedInt64(f, out.values);
    if (f.number != n::kLabel) return {};
    if (f.type != WireType::kLen)
      return std::unexpected(unreadable("a known field in the wrong encoding"));
    // The label is created first and filled in place, so a label with no fields still counts as an
    // entry.
    return label(f.bytes, out.labels.emplace_back());
  });
}

Result<void> Decoder::mapping(std::string_view bytes, Mapping& out) {
  return eachField(bytes, [&](const ProtoField& f) -> Result<void> {
    namespace n = field::mapping;
    // Covers 1 to 10 without gaps, which leaves kHasInlineFrames as the one number for the default
    // case.
    if (f.number < n::kId || f.number > n::kHasInlineFrames) return {};
    OMBRIX_VARINT(f);
    switch (f.number) {
      case n::kId:
        out.id = f.varint;
        break;
      case n::kMemoryStart:
        out.memoryStart = f.varint;
        break;
      case n::kMemoryLimit:
        out.memoryLimit = f.varint;
        break;
      case n::kFileOffset:
        out.fileOffset = f.varint;
        break;
      case n::kFilename:
        return ref(out.filename, f.varint);
      case n::kBuildId:
        return ref(out.buildId, f.varint);
      case n::kHasFunctions:
        out.hasFunctions = f.varint != 0;
        break;
      case n::kHasFilenames:
        out.hasFilenames = f.varint != 0;
        break;
      case n::kHasLineNumbers:
        out.hasLineNumbers = f.varint != 0;
        break;
      default:
        out.hasInlineFrames = f.varint != 0;
        break;
    }
    return {};
  });
}

Result<void> Decoder::line(std::string_view bytes, Line& out) {
  return eachField(bytes, [&](const ProtoField& f) -> Result<void> {
    namespace n = field::line;
    if (f.number < n::kFunctionId || f.number > n::kColumn) return {};
    OMBRIX_VARINT(f);
    // No strings are involved here, so ref is not needed and a wrong wire type is the one error
    // this step can add.
    if (f.number == n::kFunctionId) out.functionId = f.varint;
    if (f.number == n::kLine) out.line = static_cast<std::int64_t>(f.varint);
    if (f.number == n::kColumn) out.column = static_cast<std::int64_t>(f.varint);
    return {};
  });
}

Result<void> Decoder::location(std::string_view bytes, Location& out) {
  return eachField(bytes, [&](const ProtoField& f) -> Result<void> {
    namespace n = field::location;
    // Must come before the varint check: kLine is 4, inside the range 1 to 5 tested below, and a
    // valid nested line would otherwise be refused as wrongly encoded.
    if (f.number == n::kLine) {
      if (f.type != WireType::kLen)
        return std::unexpected(unreadable("a known field in the wrong encoding"));
      return line(f.bytes, out.lines.emplace_back());
    }
    if (f.number < n::kId || f.number > n::kIsFolded) return {};
    OMBRIX_VARINT(f);
    if (f.number == n::kId) out.id = f.varint;
    if (f.number == n::kMappingId) out.mappingId = f.varint;
    if (f.number == n::kAddress) out.address = f.varint;
    if (f.number == n::kIsFolded) out.isFolded = f.varint != 0;
    return {};
  });
}

Result<void> Decoder::function(std::string_view bytes, Function& out) {
  return eachField(bytes, [&](const ProtoField& f) -> Result<void> {
    namespace n = field::function;
    // Covers 1 to 5, so the default case below is kStartLine.
    if (f.number < n::kId || f.number > n::kStartLine) return {};
    OMBRIX_VARINT(f);
    switch (f.number) {
      case n::kId:
        out.id = f.varint;
        break;
      case n::kName:
        return ref(out.name, f.varint);
      case n::kSystemName:
        return ref(out.systemName, f.varint);
      case n::kFilename:
        return ref(out.filename, f.varint);
      default:
        out.startLine = static_cast<std::int64_t>(f.varint);
        break;
    }
    return {};
  });
}

// Handles one top-level field in the second pass. strings_ must be complete by then, because the
// nested messages resolve their indices at once.
Result<void> Decoder::profileField(const ProtoField& f) {
  namespace n = field::profile;
  // The string table is listed too, as strings and nested messages share the length-delimited wire
  // type. kComment is left out because it may come packed or as single varints.
  const bool isMessage = f.number == n::kSampleType || f.number == n::kSample ||
                         f.number == n::kMapping || f.number == n::kLocation ||
                         f.number == n::kFunction || f.number == n::kStringTable ||
                         f.number == n::kPeriodType;
  if (isMessage && f.type != WireType::kLen)
    return std::unexpected(unreadable("a known field in the wrong encoding"));
  switch (f.number) {
    case n::kSampleType:
      return valueType(f.bytes, p_.sampleTypes.emplace_back());
    case n::kSample:
      return sample(f.bytes, p_.samples.emplace_back());
    case n::kMapping:
      return mapping(f.bytes, p_.mappings.emplace_back());
    case n::kLocation:
      return location(f.bytes, p_.locations.emplace_back());
    case n::kFunction:
      return function(f.bytes, p_.functions.emplace_back());
    case n::kStringTable:
      // readStringTable has already collected these entries.
      return {};
    case n::kPeriodType:
      // Not a repeated field: a second occurrence writes over the same value type instead of
      // adding one.
      return valueType(f.bytes, p_.periodType);
    case n::kComment: {
      std::vector<std::uint64_t> indices;
      if (auto ok = appendRepeatedUint64(f, indices); !ok) return ok;
      // Comments are string indices on the wire, so they are gathered as numbers and then resolved
      // in order, duplicates included.
      for (auto i : indices) {
        if (auto ok = ref(p_.comments.emplace_back(), i); !ok) return ok;
      }
      return {};
    }
    default:
      break;
  }
  // The numbers 11 and 13 have returned above, so what passes is 7 to 10, 12, 14 and 15. Field 99,
  // for example, is skipped here. The default case below is then kDocUrl.
  if (f.number < n::kDropFrames || f.number > n::kDocUrl) return {};
  OMBRIX_VARINT(f);
  switch (f.number) {
    case n::kDropFrames:
      return ref(p_.dropFrames, f.varint);
    case n::kKeepFrames:
      return ref(p_.keepFrames, f.varint);
    case n::kTimeNanos:
      p_.timeNanos = static_cast<std::int64_t>(f.varint);
      break;
    case n::kDurationNanos:
      p_.durationNanos = static_cast<std::int64_t>(f.varint);
      break;
    case n::kPeriod:
      p_.period = static_cast<std::int64_t>(f.varint);
      break;
    case n::kDefaultSampleType:
      return ref(p_.defaultSampleType, f.varint);
    default:
      return ref(p_.docUrl, f.varint);
  }
  return {};
}

#undef OMBRIX_VARINT

Result<void> Decoder::ref(std::string& target, std::uint64_t index) const {
  // With a table of one entry, index 5 fails and 0 passes. The index is unsigned, so a negative
  // number on the wire becomes huge and fails here as well.
  if (index >= strings_.size())
    return std::unexpected(unreadable("a string index past the end of the string table"));
  target = strings_[index];
  return {};
}

// Looks at top-level fields only, but reads all of them, so data cut off at that level is reported
// before any profile field is decoded.
Result<void> Decoder::readStringTable(std::string_view bytes) {
  auto ok = eachField(bytes, [&](const ProtoField& f) -> Result<void> {
    if (f.number != field::profile::kStringTable) return {};
    if (f.type != WireType::kLen)
      return std::unexpected(unreadable("a known field in the wrong encoding"));
    strings_.push_back(f.bytes);
    return {};
  });
  // Comes before the check of the first entry, so that data cut short ahead of the table is
  // reported as such and not as a bad table.
  if (!ok) return ok;
  if (strings_.empty() || !strings_[0].empty()) {
    return std::unexpected(unreadable("the string table's first entry is not the empty string"));
  }
  return {};
}

Result<Profile> Decoder::decode(std::string_view bytes) {
  if (auto ok = readStringTable(bytes); !ok) return std::unexpected(ok.error());
  auto ok = eachField(bytes, [&](const ProtoField& f) { return profileField(f); });
  if (!ok) return std::unexpected(ok.error());
  // The move is spelled out because p_ is a member; a plain return would copy the whole profile.
  return std::move(p_);
}

}  // namespace

// Success means that the wire form and the string indices were good. Ids may still refer to
// nothing, which validateProfile looks at.
Result<Profile> decodeProfile(std::string_view bytes) {
  return Decoder{}.decode(bytes);
}

}  // namespace ombrix::cpprof
