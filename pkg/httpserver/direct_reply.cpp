#include "direct_reply.hpp"

#include <cstring>

namespace ombrix::httpserver {

bool DirectReply::set(std::string_view name, std::string_view value) {
  for (std::size_t i = 0; i < count_; ++i) {
    if (fields_[i].name != name) continue;
    fields_[i].value = value;
    // Later values of the name go: set replaces them all.
    std::size_t kept = i + 1;
    for (std::size_t j = i + 1; j < count_; ++j)
      if (fields_[j].name != name) fields_[kept++] = fields_[j];
    count_ = kept;
    return true;
  }
  if (count_ == kMaxFields) return false;
  fields_[count_++] = {name, value};
  return true;
}

void DirectReply::del(std::string_view name) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count_; ++i)
    if (fields_[i].name != name) fields_[kept++] = fields_[i];
  count_ = kept;
}

bool DirectReply::has(std::string_view name) const {
  for (std::size_t i = 0; i < count_; ++i)
    if (fields_[i].name == name) return true;
  return false;
}

bool DirectReply::set(const FieldBlock& block) {
  for (Header::Field f : block.fields_)
    if (!set(f.name, f.value)) return false;
  return true;
}

std::span<char> DirectReply::scratch(std::size_t n) {
  if (n > kScratchRoom - scratchUsed_) return {};
  std::span<char> room(scratch_.data() + scratchUsed_, n);
  scratchUsed_ += n;
  return room;
}

bool DirectReply::setFile(std::string_view path, int openFlags, DirectFileFacts facts,
                          std::int64_t offset, std::int64_t length) {
  // The path goes to the open with its terminating NUL.
  if (path.size() >= kPathRoom) return false;
  std::memcpy(path_.data(), path.data(), path.size());
  path_[path.size()] = '\0';
  pathSize_ = path.size();
  openFlags_ = openFlags;
  facts_ = facts;
  offset_ = offset;
  length_ = length;
  return true;
}

void DirectReply::sniffType(Sniffer sniff, std::size_t window, std::int64_t readLength) {
  sniff_ = sniff;
  sniffWindow_ = window;
  sniffRead_ = readLength;
}

}  // namespace ombrix::httpserver
