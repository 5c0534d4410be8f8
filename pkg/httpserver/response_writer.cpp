/*
 * Collects a handler's output, decides the reply's header as late as it can and frames the body
 * bytes that follow. The status is fixed first: write(), flush(), sendFile() and finish() commit
 * 200 if writeHeader() has not run. When the buffer overflows, or at a flush, a file or the
 * finish, the header fields and the request's state become ReplyFacts, planReply() turns those
 * into plan_, and composeHeader() appends the head to the transport's output. Body bytes then
 * follow plan_'s framing. Once writeFailed_ is set, later body writes return an error and finish()
 * sends nothing more.
 */
#include "response_writer.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "error_log.hpp"
#include "http_date.hpp"
#include "reply_head.hpp"
#include "reply_plan.hpp"
#include "request.hpp"
#include "request_body.hpp"
#include "request_parser.hpp"
#include "sniffer.hpp"
#include "status_text.hpp"
#include "string_room.hpp"
#include "transport.hpp"

namespace ombrix::httpserver {
namespace {

using namespace std::string_view_literals;

// Room for a usual reply's fields (a file reply has eight or so): one allocation.
constexpr std::size_t kReplyFieldsReserve = 512;
// A reply header's storage passes to the next reply on the thread, unless it grew past this.
constexpr std::size_t kReplyFieldsKept = 4096;
// Held by at most one writer at a time: the constructor moves the string out, so a second writer
// alive on the same thread starts without spare storage.
thread_local std::string spareReplyFields;

// Null means that no sniffer is installed, and sniffContentType() then uses its fallback.
std::atomic<ContentSniffer> installedSniffer{nullptr};

// The size is in hex, as chunked coding wants it: 2048 bytes give "800\r\n". A 64-bit size has at
// most 16 hex digits, so the conversion cannot run out of room.
void appendHexChunkHeader(std::string& out, std::size_t n) {
  char hex[20];
  auto [end, ec] = std::to_chars(hex, hex + sizeof hex, n, 16);
  (void)ec;
  out.append(hex, end).append("\r\n");
}

// The code is 0, not an errno value: the handler's call was refused, the connection did not fail.
Error writeNotAllowed(int status) {
  return Error{"a reply with status " + std::to_string(status) + " carries no body", 0};
}

}  // namespace

void setContentSniffer(ContentSniffer s) {
  installedSniffer.store(s);
}

std::string sniffContentType(std::string_view firstBytes) {
  // Loaded once, so the pointer tested is the pointer called even if another thread installs a
  // different one meanwhile.
  if (auto s = installedSniffer.load()) return s(firstBytes);
  return "application/octet-stream";
}

ResponseWriter::ResponseWriter(Transport& transport, RequestBody& body, const Framing& framing,
                               Request& req)
    : transport_(transport),
      body_(body),
      framing_(framing),
      req_(req),
      isHead_(req.method == "HEAD") {
  header_.reuse(std::move(spareReplyFields));
  header_.reserve(kReplyFieldsReserve);
}

// Runs on whichever thread destroys the writer, and the storage goes to that thread's spare
// string, replacing what was there.
ResponseWriter::~ResponseWriter() {
  std::string storage = header_.releaseStorage();
  if (storage.capacity() <= kReplyFieldsKept) spareReplyFields = std::move(storage);
}

// The views live in one place at a time: a non-empty heap_ holds all of them, and stack_ is then
// out of use.
Header::Field* FieldViews::slots() {
  return heap_.empty() ? stack_.data() : heap_.data();
}

// Can be called again after the header changed; composeHeader() does so when it drops fields. Both
// paths therefore set count_ afresh, and clearing heap_ makes slots() point at the stack again.
void FieldViews::read(const Header& header) {
  heap_.clear();
  // placedFields() is given no size for the array, so the most it can place has to fit.
  static_assert(Header::kPlacedRecords <= kOnStack);
  if (auto placed = header.placedFields(stack_.data())) {
    count_ = *placed;
    return;
  }
  count_ = 0;
  for (Header::Field f : header) {
    if (count_ < kOnStack) {
      stack_[count_] = f;
    } else {
      // Reached first with the 25th field: heap_ is still empty, so slots() is the stack and its
      // 24 views are copied over before the new one is added. Later fields are only appended.
      if (heap_.empty()) heap_.assign(slots(), slots() + count_);
      heap_.push_back(f);
    }
    ++count_;
  }
}

void FieldViews::sortByName() {
  sortFieldsByName(all());
}

// Stored names of tokens are canonical, so a plain comparison finds them.
KnownFields knownFields(std::span<const Header::Field> fields) {
  KnownFields known;
  // The fields are noted in header order and the first of a name counts: with Content-Length "5"
  // and then "6", the result holds "5".
  for (const Header::Field& f : fields)
    if (FramingField which = framingFieldOf(f.name); which != FramingField::none)
      known.note(which, f.value, false);
  return known;
}

// Meaningful only after writeHeader(), since status_ is 0 until then; the callers here commit the
// status first.
bool ResponseWriter::bodyAllowed() const {
  return bodyAllowedForStatus(status_);
}

void ResponseWriter::writeHeader(int code) {
  if (wroteHeader_) return;
  if (code < 100 || code > 999) code = 500;  // not a status a peer could read
  wroteHeader_ = true;
  status_ = code;
  // The length is read once, here, and is the limit that write() and sendFile() enforce. A field
  // added after this call does not change declaredLength_.
  if (std::string_view cl = header_.get("Content-Length"); !cl.empty()) {
    int64_t v = -1;
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    // The whole value must be digits: "12a" stops before its end, "-5" parses but is negative, and
    // a number beyond int64_t sets ec. Each of these is dropped, and the reply goes on as if no
    // length had been declared.
    if (ec == std::errc() && end == cl.data() + cl.size() && v >= 0) {
      declaredLength_ = v;
    } else {
      logLine("response: ignored a Content-Length that is not a byte count: \"" + std::string(cl) +
              "\"");
      header_.del("Content-Length");
    }
  }
}

// Works before and after the header is composed. Before, plan_ will still be replaced, so
// bodyTooLarge_ carries the fact into replyFacts(); after, the change to plan_ itself is what
// finish() sees.
void ResponseWriter::markBodyTooLarge() {
  bodyTooLarge_ = true;
  plan_.closeAfter = true;
  plan_.bodyLimitHit = true;
  if (!wroteHeader_) header_.set("Connection", "close");
}

// The bytes behind `data` must stay alive until the awaited call completes, because large writes
// are passed on without being copied into buffered_.
asio::awaitable<Result<std::size_t>> ResponseWriter::write(std::string_view data) {
  body_.disarmContinue();
  if (!wroteHeader_) writeHeader(status::kOk);
  if (data.empty()) co_return std::size_t{0};
  if (!bodyAllowed()) co_return std::unexpected(writeNotAllowed(status_));
  // Counted before the length check, so a refused write counts too. With a declared length of 10
  // and 8 bytes written, a write of 5 makes 13: none of the 5 is sent, and later non-empty writes
  // are refused as well.
  written_ += static_cast<int64_t>(data.size());
  if (declaredLength_ != -1 && written_ > declaredLength_)
    co_return std::unexpected(Error{"the body runs past the Content-Length the handler set", 0});
  if (writeFailed_) co_return std::unexpected(Error{"an earlier write to the peer failed", EPIPE});
  // An exact fit is still held back: 2000 bytes buffered and 48 more wait, while 49 more force
  // output.
  if (buffered_.size() + data.size() <= kResponseBuffer) {
    buffered_.append(data);
    co_return data.size();
  }
  if (!headerSent_) {
    // The first output decides the header: the buffer filled up, or one large write.
    if (buffered_.empty()) {
      if (!sendHeaderAtOnce(data)) co_await sendHeaderAfterDiscard(data);
      auto r = co_await emitBody(data, false);
      if (!r) co_return std::unexpected(r.error());
      co_return data.size();
    }
    // Fills the buffer first, so the header is decided on a full 2048 bytes. With 1500 buffered
    // and 5000 written, take is 548 and 4452 bytes remain, too many to buffer, so they go straight
    // out. As `data` has been shortened, the count returned is take + data.size().
    std::size_t take = kResponseBuffer - buffered_.size();
    buffered_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (!sendHeaderAtOnce(buffered_)) co_await sendHeaderAfterDiscard(buffered_);
    auto r = co_await emitBuffered(true);
    if (!r) co_return std::unexpected(r.error());
    if (data.size() <= kResponseBuffer) {
      buffered_.append(data);
      co_return take + data.size();
    }
    auto r2 = co_await emitBody(data, false);
    if (!r2) co_return std::unexpected(r2.error());
    co_return take + data.size();
  }
  // Older bytes must leave before the new ones to keep the body in order; the buffer is empty
  // afterwards, so a small write can start filling it again.
  auto r = co_await emitBuffered(true);
  if (!r) co_return std::unexpected(r.error());
  if (data.size() < kResponseBuffer) {
    buffered_.append(data);
    co_return data.size();
  }
  auto r2 = co_await emitBody(data, false);
  if (!r2) co_return std::unexpected(r2.error());
  co_return data.size();
}

asio::awaitable<Result<void>> ResponseWriter::flush() {
  body_.disarmContinue();
  if (!wroteHeader_) writeHeader(status::kOk);
  if (!headerSent_ && !sendHeaderAtOnce(buffered_)) co_await sendHeaderAfterDiscard(buffered_);
  auto r = co_await emitBuffered(false);
  if (!r) co_return r;
  // Needed although emitBody() makes the same check: with an empty buffer or a HEAD reply,
  // emitBuffered() succeeds without looking at writeFailed_.
  if (writeFailed_) co_return std::unexpected(Error{"an earlier write to the peer failed", EPIPE});
  co_return co_await transport_.writeOut();
}

asio::awaitable<Result<int64_t>> ResponseWriter::sendFile(int fd, int64_t offset, int64_t length) {
  body_.disarmContinue();
  if (!wroteHeader_) writeHeader(status::kOk);
  if (length <= 0) co_return int64_t{0};
  if (!bodyAllowed()) co_return std::unexpected(writeNotAllowed(status_));
  // Kept so that a short file can correct the count afterwards.
  int64_t before = written_;
  written_ += length;
  if (declaredLength_ != -1 && written_ > declaredLength_)
    co_return std::unexpected(Error{"the body runs past the Content-Length the handler set", 0});
  // The header is decided on the buffered bytes alone. If there are none, no content type is
  // sniffed, as the file's own bytes are not looked at.
  if (!headerSent_ && !sendHeaderAtOnce(buffered_)) co_await sendHeaderAfterDiscard(buffered_);
  if (writeFailed_) co_return std::unexpected(Error{"an earlier write to the peer failed", EPIPE});
  if (isHead_) co_return length;
  if (!buffered_.empty()) {
    auto r = co_await emitBuffered(true);
    if (!r) co_return std::unexpected(r.error());
  }
  // The whole file goes out as one chunk whose size is announced before any of it is read: 4096
  // bytes give "1000\r\n". That promise cannot be taken back if fewer bytes come.
  if (chunked()) appendHexChunkHeader(transport_.out(), static_cast<std::size_t>(length));
  auto sent = co_await transport_.sendFile(fd, offset, length);
  if (!sent) {
    writeFailed_ = true;
    co_return sent;
  }
  if (*sent < length) {
    // The file shrank: the reply can't be completed as announced. What was read still goes
    // out (a small file's bytes wait in the output buffer), then the connection closes.
    written_ = before + *sent;
    co_await transport_.writeOut();
    // Set only after the bytes already read were written out. It keeps finish() from adding the
    // final zero chunk, which would make a truncated body look complete.
    writeFailed_ = true;
  }
  if (chunked()) transport_.out().append("\r\n");
  co_return *sent;
}

asio::awaitable<Result<void>> ResponseWriter::emitBuffered(bool more) {
  if (buffered_.empty()) co_return Result<void>{};
  auto r = co_await emitBody(buffered_, more);
  // Cleared only after the wait, because emitBody() reads through a view of this string. It is
  // cleared on failure too; writeFailed_ then stops later writes.
  buffered_.clear();
  co_return r;
}

// Puts body bytes on the connection with the reply's framing.
asio::awaitable<Result<void>> ResponseWriter::emitBody(std::string_view data, bool more) {
  // An empty piece must not reach the chunk framing: its size line "0\r\n" and the closing "\r\n"
  // would together end the body early.
  if (isHead_ || data.empty()) co_return Result<void>{};
  if (writeFailed_) co_return std::unexpected(Error{"an earlier write to the peer failed", EPIPE});
  std::string& out = transport_.out();
  if (chunked()) appendHexChunkHeader(out, data.size());
  Result<void> r;
  // Small pieces gather in the output buffer behind the head and earlier chunks, and leave
  // together in a later write. Larger ones are handed to the transport directly, after the size
  // line already waiting in `out`.
  if (out.size() + data.size() <= kOutputBuffer) {
    out.append(data);
  } else {
    r = co_await transport_.writeOut(data, more);
  }
  // After a direct write this line end stays in the output buffer until the next write, flush() or
  // finish().
  if (r && chunked()) out.append("\r\n");
  if (r && out.size() >= kOutputBuffer) r = co_await transport_.writeOut({}, more);
  if (!r) writeFailed_ = true;
  co_return r;
}

// A plain function, so a reply that need not wait for the request body composes its header without
// a coroutine. When it returns false, the caller must await sendHeaderAfterDiscard() with the same
// output.
bool ResponseWriter::sendHeaderAtOnce(std::string_view firstOutput) {
  FieldViews fields(header_);
  const KnownFields known = knownFields(fields.all());
  const ReplyPlan plan = planReply(replyFacts(firstOutput.size(), known));
  if (plan.discardFirst) return false;
  headerSent_ = true;
  body_.disarmContinue();
  plan_ = plan;
  composeHeader(firstOutput, known, fields);
  return true;
}

asio::awaitable<void> ResponseWriter::sendHeaderAfterDiscard(std::string_view firstOutput) {
  // Set before the wait, so the header counts as sent while the request body is still being read.
  headerSent_ = true;
  body_.disarmContinue();
  // Reading the body leaves the header as it is: its views stay valid across the wait.
  FieldViews fields(header_);
  const KnownFields known = knownFields(fields.all());
  ReplyFacts facts = replyFacts(firstOutput.size(), known);
  facts.discard = co_await discardUnreadBody();
  // Asked again because the drain may have reached the end of the body since replyFacts() looked.
  facts.bodyEnded = body_.ended();
  plan_ = planReply(facts);
  composeHeader(firstOutput, known, fields);
}

ReplyFacts ResponseWriter::replyFacts(std::size_t firstOutput, const KnownFields& known) const {
  const Framing& f = framing_;
  ReplyFacts facts;
  facts.http11 = req_.atLeast(1, 1);
  facts.isHead = isHead_;
  facts.wantsClose = f.wantsClose;
  facts.wants10KeepAlive = f.wants10KeepAlive;
  facts.isPreface = f.isPreface;
  facts.expectContinue = f.expectContinue;
  facts.bodyDeclared = req_.contentLength != 0;
  facts.bodyEnded = body_.ended();
  facts.bodyTooLarge = bodyTooLarge_;
  facts.status = status_;
  facts.handlerDone = handlerDone_;
  facts.firstOutput = firstOutput;
  facts.declaredLength = declaredLength_;
  // Presence is passed separately, since value_or() makes a missing field and one with an empty
  // value look alike.
  facts.hasContentLength = known.contentLength.has_value();
  facts.contentLength = known.contentLength.value_or(std::string_view{});
  facts.hasTrailer = known.trailer;
  facts.transferEncoding = known.transferEncoding.value_or(std::string_view{});
  facts.hasConnection = known.connection.has_value();
  facts.connection = known.connection.value_or(std::string_view{});
  return facts;
}

asio::awaitable<Discard> ResponseWriter::discardUnreadBody() {
  // A known length at or over the allowance is given up without reading a byte. A chunked body's
  // size is not known in advance, so only the drain can tell.
  if (!body_.chunked() && body_.remaining() >= kBodyDrainAllowance) co_return Discard::tooBig;
  const RequestBody::Drain drained = co_await body_.drain(kBodyDrainAllowance);
  if (drained == RequestBody::Drain::ended) co_return Discard::ended;
  co_return drained == RequestBody::Drain::tooBig ? Discard::tooBig : Discard::failed;
}

void ResponseWriter::composeHeader(std::string_view firstOutput, const KnownFields& known,
                                   FieldViews& fields) {
  bool http11 = req_.atLeast(1, 1);
  std::string_view contentType;
  std::string sniffed;
  std::string_view transferEncoding = known.transferEncoding.value_or(std::string_view{});
  // A type is guessed only from plain body bytes: under a content or transfer encoding, the first
  // bytes would show the encoding, not the content. A Content-Type the handler set, even an empty
  // one, rules out the guess.
  if (bodyAllowed() && !known.contentType && known.contentEncoding.value_or("").empty() &&
      transferEncoding.empty() && !firstOutput.empty()) {
    sniffed = sniffContentType(firstOutput);
    // A view of `sniffed`, which must therefore live until appendReplyHead() has run.
    contentType = sniffed;
  }
  if (plan_.lengthConflict)
    logLine("response: handler set both Transfer-Encoding \"" + std::string(transferEncoding) +
            "\" and Content-Length " + std::to_string(plan_.contentLength) +
            "; sent without the Content-Length");
  // Only fields that are there are looked for; the views are read again after a drop.
  bool dropped = false;
  auto drop = [&](bool planned, bool present, FieldName name) {
    if (!planned || !present) return;
    header_.del(name);
    dropped = true;
  };
  drop(plan_.dropContentLength, known.contentLength.has_value(), "Content-Length");
  drop(plan_.dropTransferEncoding, known.transferEncoding.has_value(), "Transfer-Encoding");
  drop(plan_.dropContentType, known.contentType.has_value(), "Content-Type");
  drop(plan_.dropConnection, known.connection.has_value(), "Connection");
  if (dropped) fields.read(header_);

  // A reply has a handful of fields: sort views of them, the records stay where they are.
  fields.sortByName();
  // A drop may have left the views in `known` pointing at old storage, so from here on only
  // whether this one is empty matters, not its text.
  std::string_view contentLength =
      plan_.dropContentLength ? std::string_view{} : known.contentLength.value_or("");
  char num[24];
  std::string_view autoLength;
  // A computed length is added only where nothing else frames the body: not beside the handler's
  // own Content-Length, not with chunked framing and not for a status without a body.
  if (plan_.autoLength && contentLength.empty() && !chunked() && bodyAllowed()) {
    auto [end, ec] = std::to_chars(num, num + sizeof num, plan_.contentLength);
    (void)ec;
    autoLength = std::string_view(num, end);
  }
  // The head goes into the same output buffer as small body pieces, so a short reply can leave in
  // one write.
  appendReplyHead(transport_.out(), {.http11 = http11,
                                     .status = status_,
                                     .fields = fields.all(),
                                     .lines = {},
                                     .fieldKeys = {},
                                     .checkNames = !header_.namesAreTokens(),
                                     .hasDate = known.date,
                                     .autoLength = autoLength,
                                     .sniffedType = contentType,
                                     .connection = plan_.connection,
                                     .chunked = chunked()});
}

asio::awaitable<bool> ResponseWriter::finish() {
  // Set before the header is planned: if the header is still unsent, buffered_ holds the whole
  // body, and the plan can count on no more coming.
  handlerDone_ = true;
  if (!wroteHeader_) writeHeader(status::kOk);
  if (!headerSent_ && !sendHeaderAtOnce(buffered_)) co_await sendHeaderAfterDiscard(buffered_);
  // The result can be ignored because emitBody() records a failure in writeFailed_, which is
  // checked next.
  if (!buffered_.empty()) co_await emitBuffered(false);
  if (chunked() && !writeFailed_) transport_.out().append("0\r\n\r\n");
  if (!writeFailed_) {
    // The last bytes before a close wait in the kernel for it (a close or the lingering
    // close's shutdown comes next), so that the end of the stream leaves in the same
    // segment: the peer handles one packet, not two.
    auto r = co_await transport_.writeOut({}, plan_.closeAfter);
    if (!r) writeFailed_ = true;
  }
  // Asked only after the last write, so that a failure there also counts against keeping the
  // connection.
  if (!mayKeepConnection(plan_, isHead_, status_, writeFailed_, written_)) co_return false;
  if (!body_.ended()) {
    // Whatever remains of the body would be read as the next request.
    auto drained = co_await body_.drain(kBodyDrainAllowance);
    if (drained != RequestBody::Drain::ended) co_return false;
  }
  co_return true;
}

}  // namespace ombrix::httpserver
