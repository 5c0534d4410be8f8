#pragma once
// The short road: a GET or HEAD without a body that a handler answers with a regular file
// (whole or one range, or a reply of no body after the file's checks) is served by the
// connection itself, from plain calls and ring completions, without a coroutine:
//
//   the chain's offer (Handler::offerDirect: one synchronous call, every decision made)
//     ── declined ──▶ the long road (the handler's serve, in a coroutine)
//   the head composed into the output buffer ── open ──▶ fstat
//     ── not the file the chain planned for (or the open failed) ──▶ the long road, from the
//        request's bytes again
//   the body read behind the head ── one send ──▶ the next request, or idle
//
// What the reply says is decided by the chain, from the status of the path it read before
// the open; the open must then give a regular file of the same size and time, so that the
// reply describes the file whose bytes it carries.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "header.hpp"
#include "reply_head.hpp"

namespace ombrix::httpserver {

// What the chain assumed of the file: a regular file of this size and modification time.
struct DirectFileFacts {
  std::int64_t size = 0;
  std::int64_t modSeconds = 0;
  std::int64_t modNanos = 0;
  friend bool operator==(const DirectFileFacts&, const DirectFileFacts&) = default;
};

class DirectReply {
 public:
  static constexpr std::size_t kMaxFields = 16;
  static constexpr std::size_t kPathRoom = 512;
  static constexpr std::size_t kScratchRoom = 192;

  DirectReply() {}
  DirectReply(const DirectReply&) = delete;
  DirectReply& operator=(const DirectReply&) = delete;

  // Sets a field, replacing every earlier value of that name. The name is canonical; the
  // value lives until the head is composed (static text, or room from `scratch`). False
  // when the reply has no room for another field.
  bool set(FieldName name, std::string_view value) {
    if (!put(name.text(), name.key(), value)) return false;
    if (FramingField framing = name.framing(); framing != FramingField::none) {
      known_.note(framing, value, true);
      if (framing == FramingField::contentLength) declaredLength_ = countIn(value);
    }
    return true;
  }
  // Sets Content-Length to the digits of `length`, in room of the reply's own.
  bool setContentLength(std::int64_t length);
  void del(FieldName name);
  bool has(std::string_view name) const;
  // Sets every field of the block, as set would one by one; the block outlives the reply.
  bool set(const FieldBlock& block);
  // Room for `n` bytes of values, or an empty span once the room is used up.
  std::span<char> scratch(std::size_t n) {
    if (n > kScratchRoom - scratchUsed_) return {};
    std::span<char> room(scratch_.data() + scratchUsed_, n);
    scratchUsed_ += n;
    return room;
  }
  void setStatus(int code) { status_ = code; }
  // The file: its path (copied), what the chain assumed of it, and the bytes of it that
  // follow the head (none for HEAD and bodiless statuses). False when the path is too long.
  // `openFlags`: how open(2) opens it.
  bool setFile(std::string_view path, int openFlags, DirectFileFacts facts, std::int64_t offset,
               std::int64_t length);
  // The type the file's first bytes tell: `sniff` names it from the first `window` of the
  // `readLength` bytes read from the file's start, which hold the body as well (from the
  // file offset given to setFile). The reply's Content-Type, set to typeToSniff(), is then
  // left for it to fill.
  using Sniffer = std::string_view (*)(std::string_view firstBytes);
  void sniffType(Sniffer sniff, std::size_t window, std::int64_t readLength);
  // The value of the Content-Type that the sniffed type fills: empty, and told from every
  // other value by where it points.
  static std::string_view typeToSniff() { return {kTypeSlot, 0}; }

  int status() const { return status_; }
  // The fields set by name that the framing reads, and the count Content-Length gives (-1
  // for none, or for a value that is no count).
  const KnownFields& known() const { return known_; }
  std::int64_t contentLength() const { return declaredLength_; }
  // The fields set by name in ascending byte order of their names, one a name, and their
  // names' keys; then the block's lines in the same order, for which a field set by name of
  // the same name stands. No line frames the reply: such a block is set field by field.
  std::span<Header::Field> namedFields() { return {named_, count_}; }
  std::span<const std::uint64_t> namedKeys() const { return {keys_, count_}; }
  // At least the bytes the fields set by name take as lines ("Name: value\r\n").
  std::size_t namedBytes() const { return namedBytes_; }
  std::span<const FieldBlock::Line> blockLines() const {
    return block_ ? block_->lines() : std::span<const FieldBlock::Line>{};
  }
  std::string_view path() const { return {path_.data(), pathSize_}; }
  int openFlags() const { return openFlags_; }
  const DirectFileFacts& facts() const { return facts_; }
  std::int64_t bodyOffset() const { return offset_; }
  std::int64_t bodyLength() const { return length_; }
  Sniffer sniffer() const { return sniff_; }
  std::size_t sniffWindow() const { return sniffWindow_; }
  std::int64_t sniffRead() const { return sniffRead_; }

 private:
  bool put(std::string_view name, std::uint64_t key, std::string_view value) {
    // Names mostly come in order: one after the last goes at the end, without a call.
    if (count_ == kMaxFields ||
        (count_ != 0 && !fieldNameBefore(keys_[count_ - 1], named_[count_ - 1].name, key, name)))
      return setInPlace(name, key, value);
    named_[count_] = {name, value};
    keys_[count_++] = key;
    namedBytes_ += lineSize(name, value);
    return true;
  }
  // A field's line; the count of them only grows, as an upper bound for the head's room.
  static std::size_t lineSize(std::string_view name, std::string_view value) {
    return name.size() + 2 + value.size() + 2;
  }
  static constexpr char kTypeSlot[1] = {};
  bool setInPlace(std::string_view name, std::uint64_t key, std::string_view value);
  // The count a Content-Length value gives, or -1.
  static std::int64_t countIn(std::string_view value);
  // Where `name` stands or would stand among the fields set by name.
  std::size_t place(std::string_view name, std::uint64_t key) const;
  bool inBlock(std::string_view name) const;

  // Two runs, each in order: a block's lines (prepared in order once, when the block was
  // made) and the fields set by name (mostly set in order: each goes at the end). The head's
  // composer merges them as it writes.
  const FieldBlock* block_ = nullptr;
  // Only what count_ and the merge wrote is read.
  union {
    Header::Field named_[kMaxFields];
  };
  std::uint64_t keys_[kMaxFields];
  std::size_t count_ = 0;
  std::size_t namedBytes_ = 0;
  KnownFields known_;
  std::int64_t declaredLength_ = -1;
  int status_ = 200;
  int openFlags_ = 0;
  DirectFileFacts facts_;
  std::int64_t offset_ = 0;
  std::int64_t length_ = 0;
  Sniffer sniff_ = nullptr;
  std::size_t sniffWindow_ = 0;
  std::int64_t sniffRead_ = 0;
  std::size_t pathSize_ = 0;
  std::size_t scratchUsed_ = 0;
  std::array<char, kPathRoom> path_;
  std::array<char, kScratchRoom> scratch_;
  std::array<char, 20> lengthDigits_;  // the longest int64_t
};

}  // namespace ombrix::httpserver
