#include "pkg/cpprof/form_fields.hpp"

#include <algorithm>

namespace ombrix::cpprof {
namespace {

// An escape "%XX" is the most bytes that decode to one.
constexpr std::size_t kMostBytesPerDecodedByte = 3;

}  // namespace

FormFieldReader::FormFieldReader(FieldNames wanted) : wanted_(wanted) {
  for (std::string_view name : wanted_)
    longestRawName_ = std::max(longestRawName_, name.size() * kMostBytesPerDecodedByte);
}

void FormFieldReader::feed(std::string_view text) {
  while (!text.empty()) {
    const auto amp = text.find('&');
    if (!passing_) readPairPiece(text.substr(0, amp));
    if (amp == std::string_view::npos) return;
    text.remove_prefix(amp + 1);
    if (!passing_) endPair();
    passing_ = false;
    named_ = false;
    rawName_.clear();
    rawValue_.clear();
  }
}

FormValues FormFieldReader::finish() {
  if (!passing_) endPair();
  FormValues kept;
  kept.swap(kept_);
  return kept;
}

void FormFieldReader::readPairPiece(std::string_view piece) {
  if (!named_) {
    const auto eq = piece.find('=');
    const std::string_view namePart = piece.substr(0, eq);
    if (rawName_.size() + namePart.size() > longestRawName_) return passOver();
    rawName_.append(namePart);
    if (eq == std::string_view::npos) return;
    // A pair with ";" is left out, and so is a name with a broken escape.
    auto name = unescapeQueryComponent(rawName_);
    if (!name || rawName_.find(';') != std::string::npos || !nameIsWanted(*name)) return passOver();
    name_ = std::move(*name);
    named_ = true;
    piece.remove_prefix(eq + 1);
  }
  rawValue_.append(piece);
}

bool FormFieldReader::nameIsWanted(const std::string& name) const {
  if (std::find(wanted_.begin(), wanted_.end(), name) == wanted_.end()) return false;
  return !firstValue(kept_, name).has_value();  // only the first value of a name counts
}

void FormFieldReader::passOver() {
  passing_ = true;
  rawName_.clear();
  rawValue_.clear();
}

void FormFieldReader::endPair() {
  if (!named_) {
    // A pair without "=": a name with an empty value.
    if (rawName_.empty() || rawName_.find(';') != std::string::npos) return;
    auto name = unescapeQueryComponent(rawName_);
    if (name && nameIsWanted(*name)) kept_.emplace_back(std::move(*name), std::string());
    return;
  }
  if (rawValue_.find(';') != std::string::npos) return;
  auto value = unescapeQueryComponent(rawValue_);
  if (value) kept_.emplace_back(std::move(name_), std::move(*value));
}

}  // namespace ombrix::cpprof
