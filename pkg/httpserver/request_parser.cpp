#include "request_parser.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "blanks.hpp"
#include "hex_digit.hpp"
#include "status_text.hpp"

namespace ombrix::httpserver {
namespace {

// A request line longer than this gives its buffer back once it has been read.
constexpr std::size_t kLongLine = 4096;
// Room made for the fields at the first bytes of a request.
constexpr std::size_t kFieldsReserve = 4096;

// Opens with the CR LF that ends the status line and closes with the blank line before the body.
// No length is sent: the body ends when the connection closes.
constexpr std::string_view kReplyHeaderBlock =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// Folds ASCII letters only, whatever the locale: 'A' (65) becomes 'a' (97), and bytes from 0x80 up
// must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The bytes of a set, one table lookup each: letters and digits (when asked) and `others`.
constexpr std::array<bool, 256> byteSet(bool alphanumeric, std::string_view others) {
  std::array<bool, 256> t{};
  if (alphanumeric)
    for (int c = 0; c < 256; ++c)
      t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  for (char c : others) t[static_cast<unsigned char>(c)] = true;
  return t;
}

// The bytes a Host field's value may hold: ASCII letters, digits and these marks; any
// other byte makes the field malformed. The host of an absolute-form target has a table of
// its own (validHostNameByte), which is wider on purpose: it is read as part of a URL,
// where a host may also carry bytes from 0x80 up (a name in UTF-8) and < > ", and its
// percent escapes are decoded; a host the target reader refuses makes the request line
// invalid, not the Host field.
constexpr std::array<bool, 256> kHostBytes = byteSet(true, "!$%&'()*+,-.:;=[]_~");

// What a byte of a Host value may be: refused in any value, or not one a host may hold.
enum HostValueFault : unsigned char { kControlByte = 1, kNotHostByte = 2 };
constexpr std::array<unsigned char, 256> makeHostValueFaults() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (!kHostBytes[c]) t[c] = kNotHostByte;
    if ((c < 0x20 && c != '\t') || c == 0x7f) t[c] |= kControlByte;
  }
  return t;
}
constexpr std::array<unsigned char, 256> kHostValueFaults = makeHostValueFaults();

// The bytes that take a target off the plain road: controls, space, DEL, an escape, a query.
constexpr std::array<bool, 256> makeTargetDetours() {
  std::array<bool, 256> t{};
  for (int c = 0; c <= ' '; ++c) t[c] = true;
  t[0x7f] = t['%'] = t['?'] = true;
  return t;
}
constexpr std::array<bool, 256> kTargetDetours = makeTargetDetours();

bool plainBytes(std::string_view bytes) {
  bool detour = false;
  for (char c : bytes) detour |= kTargetDetours[static_cast<unsigned char>(c)];
  return !detour;
}

// A rooted path with no escape, no query, no space and no control byte: what nearly every
// request names. Its decoded path is the target itself.
bool isPlainPath(std::string_view target) {
  return !target.empty() && target.front() == '/' && plainBytes(target);
}

// "HTTP/1.1", "HTTP/1.0" or "HTTP/" digit "." digit.
bool parseVersion(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

// Takes the port with its colon. No port and a bare ":" both pass, and the number's range is not
// checked.
bool validPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// Bytes the host of an absolute-form target may carry (percent escapes are checked
// separately). Wider than a Host field's kHostBytes; see there why.
bool validHostNameByte(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Splits off the port, then checks the bytes of the whole host. In "[::1]:8080" the port is looked
// for after the bracket, so the address's own colons do not count. An empty host passes.
bool parseHost(std::string_view host) {
  std::string_view colonPort;
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    colonPort = host.substr(close + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    colonPort = host.substr(colon);
  }
  if (!validPort(colonPort)) return false;
  for (char c : host)
    if (!validHostNameByte(static_cast<unsigned char>(c))) return false;
  // Decoded only to check the escapes; the caller keeps the host as it was sent.
  std::string decoded;
  return percentDecode(host, decoded);
}

std::string_view withoutLastCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// A header line without its last CR and its trailing blanks.
std::string_view withoutLineEnd(std::string_view line) {
  line = withoutLastCr(line);
  while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
  return line;
}

// "Host" in any letter case: setting bit 5 of each byte lowers exactly the letters' case, and
// only "H", "O", "S", "T" and their lower-case forms become "host".
bool isHostName(std::string_view name) {
  if (name.size() != 4) return false;
  std::uint32_t word, host;
  std::memcpy(&word, name.data(), sizeof word);
  std::memcpy(&host, "host", sizeof host);
  return (word | 0x20202020u) == host;
}

// The size of the empty line that starts the bytes, with its line end; 0 when they start
// otherwise.
std::size_t emptyLineSize(std::string_view bytes) {
  if (bytes.front() == '\n') return 1;
  return bytes.size() > 1 && bytes[0] == '\r' && bytes[1] == '\n' ? 2 : 0;
}

std::string_view valueAfter(std::string_view kv, std::size_t colon) {
  return trimLeftBlanks(kv.substr(colon + 1));
}

// Makes `text` hold the bytes, which lie elsewhere. A reused request's text has the room
// already: then this is a length and a copy, without assign's care for overlapping bytes.
void copyInto(std::string& text, std::string_view bytes) {
  text.resize_and_overwrite(bytes.size(), [bytes](char* to, std::size_t) {
    if (!bytes.empty()) std::memcpy(to, bytes.data(), bytes.size());
    return bytes.size();
  });
}

}  // namespace

std::string rejectionReply(const Rejection& r) {
  std::string out = "HTTP/1.1 ";
  switch (r.kind) {
    case Rejection::Kind::tooLarge:
      out.append("431 Request Header Fields Too Large")
          .append(kReplyHeaderBlock)
          .append("431 Request Header Fields Too Large");
      break;
    case Rejection::Kind::unsupportedTE:
      out.append("501 ")
          .append(statusText(501))
          .append(kReplyHeaderBlock)
          .append("Unsupported transfer encoding");
      break;
    // Status line and body carry the same text, so code 400 with "missing required Host header"
    // shows that reason in both. The code field is read for this kind only.
    case Rejection::Kind::status: {
      std::string line =
          std::to_string(r.code) + " " + std::string(statusText(r.code)) + ": " + r.text;
      out.append(line).append(kReplyHeaderBlock).append(line);
      break;
    }
    case Rejection::Kind::badRequest:
      out.append("400 Bad Request").append(kReplyHeaderBlock).append("400 Bad Request");
      break;
  }
  return out;
}

namespace {

constexpr std::array<bool, 256> makeValueFaults() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = c != '\t';
  t[0x7f] = true;
  return t;
}
constexpr std::array<bool, 256> kValueFaults = makeValueFaults();

bool validValueBytes(std::string_view bytes) {
  bool fault = false;
  for (char c : bytes) fault |= kValueFaults[static_cast<unsigned char>(c)];
  return !fault;
}

}  // namespace

bool validFieldValue(std::string_view value) {
  return validValueBytes(value);
}

bool validTrailerLine(std::string_view line) {
  auto colon = line.find(':');
  return colon != std::string_view::npos && isToken(line.substr(0, colon)) &&
         validFieldValue(line.substr(colon + 1));
}

bool percentDecode(std::string_view in, std::string& out) {
  // The bytes before the first escape are taken over in one piece; most texts hold none.
  const std::size_t firstEscape = in.find('%');
  out.assign(in.substr(0, firstEscape));
  if (firstEscape == std::string_view::npos) return true;
  out.reserve(in.size());
  for (std::size_t i = firstEscape; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hexDigitValue(in[i + 1]), lo = hexDigitValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Looser than valuesContainToken: "close now" holds the token "close" here, because a blank is a
// boundary, while there the whole element "close now" is compared. "xclose" matches in neither.
bool hasToken(std::string_view v, std::string_view token) {
  // The token may stand anywhere, between blanks or commas.
  if (token.empty() || token.size() > v.size()) return false;
  auto boundary = [](char c) { return c == ' ' || c == ',' || c == '\t'; };
  for (std::size_t sp = 0; sp + token.size() <= v.size(); ++sp) {
    if (sp > 0 && !boundary(v[sp - 1])) continue;
    std::size_t end = sp + token.size();
    if (end != v.size() && !boundary(v[end])) continue;
    if (equalFold(v.substr(sp, token.size()), token)) return true;
  }
  return false;
}

bool valuesContainToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view element = trimBlanks(value.substr(0, comma));
    if (equalFold(element, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool parseRequestTarget(std::string_view method, std::string_view target, Url& url,
                        std::string& host) {
  if (isPlainPath(target)) {
    copyInto(url.path, target);
    return true;
  }
  return detail::parseAnyRequestTarget(method, target, url, host);
}

bool detail::parseAnyRequestTarget(std::string_view method, std::string_view target, Url& url,
                                   std::string& host) {
  for (char c : target)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  if (target.empty()) return false;
  std::string absolute;
  std::string_view rest = target;
  if (method == "CONNECT" && target.front() != '/') {
    absolute = "http://" + std::string(target);
    rest = absolute;
  }
  if (rest == "*") {
    url.path = "*";
    return true;
  }
  // Scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  std::string_view scheme;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool later = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (later && i > 0)) continue;
    if (c == ':') {
      if (i == 0) return false;
      scheme = rest.substr(0, i);
      rest.remove_prefix(i + 1);
    }
    break;
  }
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    url.forceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest.front() != '/') {
    if (scheme.empty()) return false;
    url.path.clear();  // opaque form: nothing to serve by path
    return true;
  }
  if (!scheme.empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    auto slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    if (!parseHost(authority)) return false;
    host = std::string(authority);
  }
  if (!percentDecode(rest, url.path)) return false;
  if (url.path.size() != rest.size() || url.path != rest) url.rawPath = std::string(rest);
  return true;
}

void RequestParser::reset(bool afterPost) {
  state_ = afterPost ? State::stray : State::requestLine;
  strayLeft_ = kPostStrayLineEnds;
  if (requestLine_.capacity() > kLongLine) std::string().swap(requestLine_);
  requestLine_.clear();
  fieldStart_ = lineStart_ = 0;
  fieldOpen_ = false;
  gathering_ = false;
  hostFields_ = 0;
  hostMalformed_ = false;
  seen_ = 0;
  consumed_ = 0;
  framing_ = {};  // rejection_ is left: every rejection sets all of it
}

RequestParser::Step RequestParser::reject(Rejection r) {
  rejection_ = std::move(r);
  state_ = State::done;
  return Step::reject;
}

// Each line is read once it has ended: where it lies in the bytes, or, when it came in
// pieces, where they were gathered: the request line in requestLine_, a header line at the
// end of the records, where a field waits to be finished anyway. A field stays open until
// the first byte of the next line shows whether that line continues it.
RequestParser::Step RequestParser::feed(std::string_view bytes, Request& req) {
  const std::size_t total = bytes.size();
  feedSize_ = total;
  Step step = state_ == State::stray ? takeStray(bytes) : Step::needMore;
  while (step == Step::needMore && !bytes.empty()) {
    if (state_ == State::headers && !gathering_) {
      if (fieldOpen_ && !isBlank(bytes.front())) {
        step = finishField(req);
        if (step != Step::needMore) break;
      }
      if (const std::size_t n = emptyLineSize(bytes)) {  // the line that ends the head
        bytes.remove_prefix(n);
        step = finishHead(req);
        break;
      }
    }
    const auto nl = bytes.find('\n');
    const bool ends = nl != std::string_view::npos;
    const std::string_view piece = bytes.substr(0, nl);
    bytes.remove_prefix(ends ? nl + 1 : bytes.size());
    if (state_ == State::requestLine)
      step = ends && requestLine_.empty() ? requestLine(withoutLastCr(piece), req)
                                          : gatherRequestLine(piece, ends, req);
    else if (gathering_ || !ends)
      step = gatherHeaderLine(piece, ends, req);
    else
      step = headerLine(piece, bytes, req);
  }
  consumed_ = total - bytes.size();
  return step;
}

// Old clients send a CR LF after a POST body; up to four such bytes are skipped.
RequestParser::Step RequestParser::takeStray(std::string_view& bytes) {
  while (strayLeft_ > 0 && !bytes.empty() && (bytes[0] == '\r' || bytes[0] == '\n')) {
    bytes.remove_prefix(1);
    --strayLeft_;
  }
  // While more stray bytes may still come, the state stays. Once four are skipped, a further CR LF
  // is read as an empty request line and refused.
  if (strayLeft_ > 0 && bytes.empty()) return Step::needMore;
  state_ = State::requestLine;
  return Step::needMore;
}

// A request line in pieces: they are gathered in requestLine_, and the line is read there
// once it has ended.
RequestParser::Step RequestParser::gatherRequestLine(std::string_view piece, bool ends,
                                                     Request& req) {
  requestLine_.append(piece);
  if (!ends) return Step::needMore;
  const Step s = requestLine(withoutLastCr(requestLine_), req);
  if (requestLine_.capacity() > kLongLine) std::string().swap(requestLine_);
  requestLine_.clear();
  return s;
}

// A header line that has ended; `next` holds the bytes after it that have arrived. A line that
// starts with a blank continues the open field, joined to it by one space. A field that the
// next byte shows complete is finished where it lies; otherwise its text waits in the records,
// open, for the next line.
RequestParser::Step RequestParser::headerLine(std::string_view line, std::string_view next,
                                              Request& req) {
  std::string& fields = req.header.records();
  if (isBlank(line.front())) {
    if (!fieldOpen_) return badRequest();  // nothing to continue: the first header line
    withRoom(fields).push_back(' ');
    fields.append(withoutLineEnd(trimLeftBlanks(line)));
    return Step::needMore;
  }
  const std::string_view text = withoutLineEnd(line);  // not empty: feed takes the empty line
  if (!next.empty() && !isBlank(next.front())) return finishLine(text, req);
  fieldStart_ = fields.size();
  withRoom(fields).append(text);
  fieldOpen_ = true;
  return Step::needMore;
}

// A header line in pieces: they are gathered at the end of the records, and once the line
// has ended it is read there as headerLine reads a whole one, left open for the next line.
RequestParser::Step RequestParser::gatherHeaderLine(std::string_view piece, bool ends,
                                                    Request& req) {
  std::string& fields = withRoom(req.header.records());
  if (!gathering_) lineStart_ = fields.size();
  gathering_ = !ends;
  fields.append(piece);
  if (!ends) return Step::needMore;
  const std::string_view line(fields.data() + lineStart_, fields.size() - lineStart_);
  const bool continues = isBlank(line.front());  // a line in pieces has a first byte
  if (continues && !fieldOpen_) {
    fields.resize(lineStart_);  // as if it had come whole
    return badRequest();
  }
  if (continues) {  // joined by one space, without the blanks it starts with
    const std::string_view text = withoutLineEnd(trimLeftBlanks(line));
    fields[lineStart_] = ' ';
    std::memmove(fields.data() + lineStart_ + 1, text.data(), text.size());
    fields.resize(lineStart_ + 1 + text.size());
    return Step::needMore;
  }
  fields.resize(lineStart_ + withoutLineEnd(line).size());
  if (fields.size() == lineStart_) return finishHead(req);  // the empty line that ends the head
  fieldStart_ = lineStart_;
  fieldOpen_ = true;
  return Step::needMore;
}

// The fields never take more room than the bytes that carry them: for a head that arrives
// whole, one allocation at most.
std::string& RequestParser::withRoom(std::string& fields) const {
  if (fields.capacity() < kFieldsReserve) fields.reserve(std::min(feedSize_, kFieldsReserve));
  return fields;
}

// Classifies a finished field's text, "name:value": refused (no colon, a name that is not a token
// but for spaces, a control byte in the value), skipped (an empty name), Host (taken here)
// or a field that stays. Sets the colon's place and whether the name holds a space.
RequestParser::FieldKind RequestParser::classifyField(std::string_view kv, Request& req,
                                                      std::size_t& colon, bool& withSpace) {
  withSpace = false;
  // Host, in nearly every head, is known by its first five bytes.
  if (kv.size() > 4 && kv[4] == ':' && isHostName(kv.substr(0, 4))) {
    colon = 4;
    return takeHost(valueAfter(kv, colon), req);
  }
  // The name ends at the first byte that is neither a token's nor a space: the colon, or
  // a field to refuse.
  for (colon = 0; colon < kv.size(); ++colon) {
    const char c = kv[colon];
    if (isTokenChar(static_cast<unsigned char>(c))) continue;
    if (c != ' ') break;
    withSpace = true;
  }
  if (colon == kv.size() || kv[colon] != ':') return FieldKind::refused;
  if (!validFieldValue(kv.substr(colon + 1))) return FieldKind::refused;
  return colon == 0 ? FieldKind::skipped : FieldKind::kept;
}

// Host does not stay in the header: its value goes to req.host, unless the target named
// the host. One pass over the value finds both the control bytes every value refuses and
// the bytes a host may not hold; the latter are refused in their turn, once the head is
// complete.
RequestParser::FieldKind RequestParser::takeHost(std::string_view value, Request& req) {
  unsigned char faults = 0;
  for (char c : value) faults |= kHostValueFaults[static_cast<unsigned char>(c)];
  if (faults & kControlByte) return FieldKind::refused;
  ++hostFields_;
  hostMalformed_ = (faults & kNotHostByte) != 0;
  if (req.host.empty()) copyInto(req.host, value);
  return FieldKind::host;
}

// Turns a complete field's text, "name: value", into a "Name:value\n" record.
RequestParser::Step RequestParser::finishLine(std::string_view kv, Request& req) {
  std::size_t colon = 0;
  bool withSpace = false;
  switch (classifyField(kv, req, colon, withSpace)) {
    case FieldKind::refused:
      return badRequest();
    case FieldKind::skipped:
    case FieldKind::host:
      return Step::needMore;
    case FieldKind::kept:
      break;
  }
  std::string& fields = withRoom(req.header.records());
  const std::size_t start = fields.size();
  fields.append(kv.substr(0, colon));
  canonicalizeHeaderKey(fields.data() + start, colon);
  noteField(std::string_view(fields.data() + start, colon), withSpace);
  fields.push_back(':');
  fields.append(valueAfter(kv, colon));
  noteAuthorization(std::string_view(fields).substr(start), colon, req);
  fields.push_back('\n');
  return Step::needMore;
}

// Remembers the fields that decide the framing, so that finishing the head looks up only
// those that are there.
void RequestParser::noteField(std::string_view name, bool withSpace) {
  // A name's length tells which of these it can be, so it is compared with one at most.
  switch (name.size()) {
    case 6:
      if (name == "Expect") seen_ |= kExpect;
      break;
    case 10:
      if (name == "Connection") seen_ |= kConnection;
      break;
    case 14:
      if (name == "Content-Length") seen_ |= kContentLength;
      break;
    case 17:
      if (name == "Transfer-Encoding") seen_ |= kTransferEncoding;
      break;
  }
  if (withSpace) seen_ |= kNameWithSpace;
}

// The same for the open field, whose text waits in the records since fieldStart_: in place.
RequestParser::Step RequestParser::finishField(Request& req) {
  std::string& fields = req.header.records();
  fieldOpen_ = false;
  std::string_view kv(fields.data() + fieldStart_, fields.size() - fieldStart_);
  std::size_t colon = 0;
  bool withSpace = false;
  switch (classifyField(kv, req, colon, withSpace)) {
    case FieldKind::refused:
      fields.resize(fieldStart_);  // as if it had come whole
      return badRequest();
    case FieldKind::skipped:
    case FieldKind::host:
      fields.resize(fieldStart_);
      return Step::needMore;
    case FieldKind::kept:
      break;
  }
  canonicalizeHeaderKey(fields.data() + fieldStart_, colon);
  noteField(std::string_view(fields.data() + fieldStart_, colon), withSpace);
  std::size_t value = fieldStart_ + colon + 1, blanks = value;
  while (blanks < fields.size() && isBlank(fields[blanks])) ++blanks;
  fields.erase(value, blanks - value);
  noteAuthorization(std::string_view(fields).substr(fieldStart_), colon, req);
  fields.push_back('\n');
  return Step::needMore;
}

// The first Authorization value goes to req.authorization as well, so that the credential
// check finds it without a search through the fields: a search for the name in a peer's
// megabyte of "A"s takes milliseconds, and the check must not take long.
void RequestParser::noteAuthorization(std::string_view record, std::size_t colon, Request& req) {
  if ((seen_ & kAuthorization) || record.substr(0, colon) != "Authorization") return;
  seen_ |= kAuthorization;
  copyInto(req.authorization, record.substr(colon + 1));
}

// The method is the token before the first space, the version the line's last eight bytes
// after a space, the target what lies between (a target holds no space).
RequestParser::Step RequestParser::requestLine(std::string_view line, Request& req) {
  state_ = State::headers;  // unless the line is refused
  std::size_t sp1 = 0;
  while (sp1 < line.size() && isTokenChar(static_cast<unsigned char>(line[sp1]))) ++sp1;
  constexpr std::size_t kVersionSize = 8;  // "HTTP/1.1"
  if (sp1 == 0 || line.size() < sp1 + 2 + kVersionSize || line[sp1] != ' ') return badRequest();
  const std::size_t sp2 = line.size() - kVersionSize - 1;
  if (line[sp2] != ' ') return badRequest();
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!parseVersion(line.substr(sp2 + 1), req.protoMajor, req.protoMinor)) return badRequest();
  copyInto(req.method, method);
  copyInto(req.requestUri, target);
  if (!parseRequestTarget(method, target, req.url, req.host)) return badRequest();
  return Step::needMore;
}

// The checks run in the order that decides which rejection a head with several faults gets;
// each looks at the fields only when the parser saw them go by.
RequestParser::Step RequestParser::finishHead(Request& req) {
  if (hostFields_ > 1) return badRequest();
  const bool http11 = req.atLeast(1, 1);
  const bool noFields = req.header.empty() && hostFields_ == 0;  // before framing edits them
  if (seen_ & (kTransferEncoding | kContentLength)) {
    const Step s = takeBodyFraming(req.header, http11);
    if (s != Step::complete) return s;
  }
  req.contentLength = framing_.chunked ? -1 : framing_.contentLength;

  if (req.protoMajor != 1) {
    framing_.isPreface = req.protoMajor == 2 && req.protoMinor == 0 &&
                         std::string_view(req.method) == "PRI" &&
                         std::string_view(req.requestUri) == "*";
    if (!framing_.isPreface)
      return reject({Rejection::Kind::status, 505, "unsupported protocol version"});
  }
  if (hostFields_ == 0 && http11 && std::string_view(req.method) != "CONNECT") {
    if (!(framing_.isPreface && noFields))
      return reject({Rejection::Kind::status, 400, "missing required Host header"});
  }
  if (hostMalformed_) return reject({Rejection::Kind::status, 400, "malformed Host header"});
  if (seen_ & kNameWithSpace) return reject({Rejection::Kind::status, 400, "invalid header name"});

  const bool http10 = req.protoMajor == 1 && req.protoMinor == 0;
  if (seen_ & kConnection)
    takeConnectionWishes(req.header, http10);
  else
    framing_.wantsClose = http10;
  if (seen_ & kExpect) {
    std::string_view expect = req.header.get("Expect");
    if (hasToken(expect, "100-continue")) {
      framing_.expectContinue = http11 && req.contentLength != 0;
    } else if (!expect.empty()) {
      framing_.expectationFailed = true;
    }
  }
  return Step::complete;
}

// Transfer-Encoding and Content-Length: the body's framing. Complete when they are sound.
RequestParser::Step RequestParser::takeBodyFraming(Header& h, bool http11) {
  if (seen_ & kTransferEncoding) {
    auto te = h.values("Transfer-Encoding");
    bool single = te.size() == 1;
    bool chunked = single && equalFold(te[0], "chunked");
    h.del("Transfer-Encoding");
    if (http11) {
      if (!chunked) return reject({Rejection::Kind::unsupportedTE, 501, {}});
      h.del("Content-Length");
      framing_.chunked = true;
    }
  }
  if (!framing_.chunked && (seen_ & kContentLength)) {
    auto lengths = h.values("Content-Length");
    if (!lengths.empty()) {
      std::string first(trimBlanks(lengths[0]));
      for (std::size_t i = 1; i < lengths.size(); ++i)
        if (trimBlanks(lengths[i]) != first) return badRequest();
      if (lengths.size() > 1) h.set("Content-Length", first);
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), n);
      if (first.empty() || ec != std::errc() || end != first.data() + first.size() ||
          n >= (uint64_t{1} << 63))
        return badRequest();
      framing_.contentLength = static_cast<int64_t>(n);
    }
  }
  return Step::complete;
}

// What the Connection fields ask of the connection.
void RequestParser::takeConnectionWishes(const Header& h, bool http10) {
  bool hasClose = false, hasKeepAlive = false;
  for (auto v : h.values("Connection")) {
    hasClose = hasClose || valuesContainToken(v, "close");
    hasKeepAlive = hasKeepAlive || valuesContainToken(v, "keep-alive");
  }
  const std::string_view connection = h.get("Connection");
  const bool sent = !connection.empty();
  framing_.wantsClose =
      hasClose || (http10 && !hasKeepAlive) || (sent && hasToken(connection, "close"));
  framing_.wants10KeepAlive = http10 && sent && hasToken(connection, "keep-alive");
}

}  // namespace ombrix::httpserver
