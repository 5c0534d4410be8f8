#pragma once
// Lexical path operations for mapping request paths onto the share root.
#include <cstddef>
#include <string>
#include <string_view>

namespace ombrix::fileserver {

// Cleans a slash-separated path: runs of "/" become one, "." elements go, ".." removes the
// element before it (and never climbs above "/" in a rooted path), a trailing "/" goes.
// The empty result is "." ("/" for a rooted path).
std::string cleanLexicalPath(std::string_view path);

// The file-system path for a lookup name under the share root ("" counts as ".").
// Under "/srv/share", "/a/b" gives "/srv/share/a/b"; under ".", it gives "a/b".
std::string joinUnderRoot(std::string_view root, std::string_view lookupName);

// A file-system path that lives where it is declared when it is short, so that building one
// for a request needs no heap; a longer one goes to the heap. Always ends in a NUL byte.
class FsPath {
 public:
  // Room for the root and request paths of most shares.
  static constexpr std::size_t kInlineRoom = 256;

  FsPath() { inline_[0] = '\0'; }
  FsPath(const FsPath&) = delete;
  FsPath& operator=(const FsPath&) = delete;

  // The path becomes `head` followed by `tail`.
  void assign(std::string_view head, std::string_view tail);
  const char* c_str() const { return heap_.empty() ? inline_ : heap_.c_str(); }
  std::string_view view() const { return {c_str(), size_}; }

 private:
  char inline_[kInlineRoom];  // only what assign wrote is read
  std::size_t size_ = 0;
  std::string heap_;
};

// The share root as every joined path begins: cleaned ("" counts as "."). Done once, when
// the handler is made.
std::string cleanRoot(std::string_view root);

// Sets `out` to the file-system path of a request path that no cleaning changes, under a
// root that cleanRoot gave: a rooted path ("/" itself, or elements that are neither empty
// nor "." nor "..", with no "/" at the end) without NUL bytes. False for every other path.
bool joinCleanRequestPath(FsPath& out, std::string_view root, std::string_view requestPath);

// Sets `out` to joinUnderRoot(root, cleanLexicalPath(requestPath)) for a rooted request path
// and a root that cleanRoot gave. A request path that is clean already (the usual case) is
// joined in one pass over it. False when the cleaned lookup name holds a NUL byte (no file
// system can open it) and for a path that is not rooted.
bool joinRequestPath(FsPath& out, std::string_view root, std::string_view requestPath);

// The last element of a path, trailing slashes ignored; "/" when nothing else is left
// of a rooted path, "." for the empty path.
std::string_view lastElement(std::string_view path);

}  // namespace ombrix::fileserver
