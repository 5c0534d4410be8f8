// Profile -> profile.proto bytes. Strings are interned as they are met; the string table
// goes last, so every index is known by the time it is written.
#include <unordered_map>

#include "pkg/cpprof/profile_codec.hpp"
#include "pkg/cpprof/profile_fields.hpp"

namespace ombrix::cpprof {
namespace {

// Keeps index_ and strings_ in step: the number stored for a string is its position in strings_.
class StringTable {
 public:
  // Entry 0 must be the empty string, because the decoder refuses a table that starts with
  // anything else.
  StringTable() { intern(""); }
  std::int64_t intern(const std::string& s) {
    // The size is read before the string is pushed, so it is the new entry's position. The first
    // string after the constructor gets 1, and interning it again returns 1 and adds nothing.
    auto [it, inserted] = index_.try_emplace(s, static_cast<std::int64_t>(strings_.size()));
    if (inserted) strings_.push_back(s);
    return it->second;
  }
  const std::vector<std::string>& strings() const { return strings_; }

 private:
  std::unordered_map<std::string, std::int64_t> index_;
  std::vector<std::string> strings_;
};

// The message methods return the body of one message, and the caller adds field number and length
// through bytesField. They share strings_, so the order of the calls decides the indices. Use one
// Encoder per profile: a second encode would also write the strings of the first.
class Encoder {
 public:
  std::string encode(const Profile& p);

 private:
  std::string valueType(const ValueType& vt);
  std::string sample(const Sample& s);
  std::string label(const Label& l);
  std::string mapping(const Mapping& m);
  std::string location(const Location& l);
  std::string function(const Function& f);

  StringTable strings_;
};

std::string Encoder::valueType(const ValueType& vt) {
  namespace f = field::value_type;
  ProtoWriter w;
  // Type is interned before unit. Swapping the two lines would renumber the strings and change the
  // bytes that the tests pin down.
  w.int64Field(f::kType, strings_.intern(vt.type));
  w.int64Field(f::kUnit, strings_.intern(vt.unit));
  return w.take();
}

std::string Encoder::label(const Label& l) {
  namespace f = field::label;
  ProtoWriter w;
  w.int64Field(f::kKey, strings_.intern(l.key));
  // A number label has no text, so its str becomes index 0, which decodes to an empty string
  // again.
  w.int64Field(f::kStr, strings_.intern(l.str));
  w.int64Field(f::kNum, l.num);
  w.int64Field(f::kNumUnit, strings_.intern(l.numUnit));
  return w.take();
}

std::string Encoder::sample(const Sample& s) {
  namespace f = field::sample;
  ProtoWriter w;
  // Packed form writes one key and length for the whole list: the stack {2, 1} becomes 0A 02 02
  // 01.
  w.packedUint64(f::kLocationId, s.locationIds);
  w.packedInt64(f::kValue, s.values);
  for (const auto& l : s.labels) w.bytesField(f::kLabel, label(l));
  return w.take();
}

std::string Encoder::mapping(const Mapping& m) {
  namespace f = field::mapping;
  ProtoWriter w;
  // Zero fields take no space. A mapping with only id 1 and hasFunctions set is 08 01 38 01.
  w.uint64Field(f::kId, m.id);
  w.uint64Field(f::kMemoryStart, m.memoryStart);
  w.uint64Field(f::kMemoryLimit, m.memoryLimit);
  w.uint64Field(f::kFileOffset, m.fileOffset);
  w.int64Field(f::kFilename, strings_.intern(m.filename));
  w.int64Field(f::kBuildId, strings_.intern(m.buildId));
  w.boolField(f::kHasFunctions, m.hasFunctions);
  w.boolField(f::kHasFilenames, m.hasFilenames);
  w.boolField(f::kHasLineNumbers, m.hasLineNumbers);
  w.boolField(f::kHasInlineFrames, m.hasInlineFrames);
  return w.take();
}

std::string Encoder::location(const Location& l) {
  namespace f = field::location;
  ProtoWriter w;
  w.uint64Field(f::kId, l.id);
  w.uint64Field(f::kMappingId, l.mappingId);
  w.uint64Field(f::kAddress, l.address);
  for (const auto& line : l.lines) {
    // Each line gets its own writer because its length must be known before it can be placed in
    // the location.
    ProtoWriter lw;
    lw.uint64Field(field::line::kFunctionId, line.functionId);
    lw.int64Field(field::line::kLine, line.line);
    lw.int64Field(field::line::kColumn, line.column);
    w.bytesField(f::kLine, lw.bytes());
  }
  w.boolField(f::kIsFolded, l.isFolded);
  return w.take();
}

std::string Encoder::function(const Function& fn) {
  namespace f = field::function;
  ProtoWriter w;
  w.uint64Field(f::kId, fn.id);
  w.int64Field(f::kName, strings_.intern(fn.name));
  // Often equal to the name, in which case both fields hold the same index and the text is stored
  // once.
  w.int64Field(f::kSystemName, strings_.intern(fn.systemName));
  w.int64Field(f::kFilename, strings_.intern(fn.filename));
  w.int64Field(f::kStartLine, fn.startLine);
  return w.take();
}

std::string Encoder::encode(const Profile& p) {
  namespace f = field::profile;
  ProtoWriter w;
  for (const auto& vt : p.sampleTypes) w.bytesField(f::kSampleType, valueType(vt));
  for (const auto& s : p.samples) w.bytesField(f::kSample, sample(s));
  for (const auto& m : p.mappings) w.bytesField(f::kMapping, mapping(m));
  for (const auto& l : p.locations) w.bytesField(f::kLocation, location(l));
  for (const auto& fn : p.functions) w.bytesField(f::kFunction, function(fn));
  w.int64Field(f::kDropFrames, strings_.intern(p.dropFrames));
  w.int64Field(f::kKeepFrames, strings_.intern(p.keepFrames));
  w.int64Field(f::kTimeNanos, p.timeNanos);
  w.int64Field(f::kDurationNanos, p.durationNanos);
  // bytesField writes empty contents too, as the first string table entry needs, so without this
  // test an unset period type would appear as an empty message.
  if (!p.periodType.type.empty() || !p.periodType.unit.empty()) {
    w.bytesField(f::kPeriodType, valueType(p.periodType));
  }
  w.int64Field(f::kPeriod, p.period);
  std::vector<std::int64_t> comments;
  for (const auto& c : p.comments) comments.push_back(strings_.intern(c));
  w.packedInt64(f::kComment, comments);
  w.int64Field(f::kDefaultSampleType, strings_.intern(p.defaultSampleType));
  w.int64Field(f::kDocUrl, strings_.intern(p.docUrl));
  // Has to stay after the last intern call. A string added later would have an index but no entry,
  // and the decoder would refuse it as past the end of the table.
  for (const auto& s : strings_.strings()) w.bytesField(f::kStringTable, s);
  return w.take();
}

}  // namespace

// A new Encoder starts with a fresh table, and its hash map is never iterated, so equal profiles
// give equal bytes. References between ids are not checked here.
std::string encodeProfile(const Profile& p) {
  return Encoder{}.encode(p);
}

}  // namespace ombrix::cpprof
