#pragma once
// A URL-encoded form read as it arrives, keeping only the fields a route reads: of each of
// those names the first value of a well-formed pair, the same value parseUrlEncoded and
// firstValue give. Every other pair is passed over as it goes by. The reader holds at most
// the pair it is reading, and only while that pair may still be a wanted one, so a form of
// millions of small fields costs the time to look at it and no memory.
#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/cpprof/form_values.hpp"

namespace ombrix::cpprof {

class FormFieldReader {
 public:
  explicit FormFieldReader(FieldNames wanted);

  // Reads the next piece of the form; a pair may be cut anywhere.
  void feed(std::string_view text);
  // The end of the form ends its last pair. Returns the fields kept, in the order they came.
  FormValues finish();

 private:
  void readPairPiece(std::string_view piece);
  bool nameIsWanted(const std::string& name) const;
  void passOver();
  void endPair();

  FieldNames wanted_;
  std::size_t longestRawName_ = 0;  // a name sent longer than this decodes to no wanted one
  std::string rawName_;             // the pair's name while its "=" has not come
  std::string name_;                // a wanted name, decoded, once its "=" has come
  std::string rawValue_;            // that pair's value so far
  bool named_ = false;              // the pair's "=" has come and its name is wanted
  bool passing_ = false;            // the rest of the pair is of no interest
  FormValues kept_;
};

}  // namespace ombrix::cpprof
