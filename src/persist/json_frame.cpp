/*
 * Writes and reads a framed JSON format: the magic bytes, the version as 4 little-endian bytes,
 * the body length as 8 little-endian bytes, then compact JSON text. Writing goes through
 * append_json, which keeps the library's layout but prints each float with the shortest digits
 * that read back to it. Reading runs the library's SAX parser over a CountingIterator into a
 * Builder, which flattens the text into a node array where each container's bits hold the index
 * just past its last descendant. Reader walks that array and, for error messages, rescans the body
 * text to turn a node into a byte position. Long loops poll stop_at_row, so a request to stop ends
 * either direction.
 */
#include "persist/json_frame.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <iterator>
#include <stdexcept>

#include "common/cancel.hpp"

namespace vorsk::json_frame {
namespace {

// The reader's own error texts quote the input; keep them short.
constexpr std::size_t kMaxReaderText = 200;
// Array sizes are signed 64-bit indices.
constexpr std::uint64_t kMaxExtentProduct = static_cast<std::uint64_t>(std::numeric_limits<Index>::max());

// Builds {"v": 1, "dim": dim, "data": [...]}. When stopped early, "dim" still holds the full
// extents while "data" is shorter, so read_array would reject the result.
Json array_object(const double* data, std::size_t count, Json dim) {
  Json values = Json::array();
  auto& list = values.get_ref<Json::array_t&>();
  list.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (stop_at_row(static_cast<std::ptrdiff_t>(i))) break;  // partial; the caller's scope reports it
    list.emplace_back(data[i]);
  }
  Json out = Json::object();
  out["v"] = std::uint64_t{1};
  out["dim"] = std::move(dim);
  out["data"] = std::move(values);
  return out;
}

}  // namespace

// A rank-1 array object whose single extent is the vector's length.
Json to_json(const Vector& v) {
  Json dim = Json::array();
  dim.push_back(static_cast<std::uint64_t>(v.size()));
  return array_object(v.data(), static_cast<std::size_t>(v.size()), std::move(dim));
}

// A rank-2 array object with extents [rows, cols].
Json to_json(const Matrix& m) {
  Json dim = Json::array();
  dim.push_back(static_cast<std::uint64_t>(m.rows()));
  dim.push_back(static_cast<std::uint64_t>(m.cols()));
  // Row-major storage is already the element order of the body.
  return array_object(m.data(), static_cast<std::size_t>(m.size()), std::move(dim));
}

// A bare JSON array with no array-object wrapper, unlike the Vector overload.
Json to_json(const std::vector<double>& values) {
  Json out = Json::array();
  for (const double value : values) out.push_back(value);
  return out;
}

Json to_json(const std::vector<std::uint64_t>& values) {
  Json out = Json::array();
  for (const std::uint64_t value : values) out.push_back(value);
  return out;
}

namespace {

// Significant digits of a decimal text: its mantissa's digits less leading and trailing
// zeros.
std::size_t significant_digits(std::string_view text) {
  // Only the text before any 'e' counts. For example, "1.2300e+05" gives digits "12300" and counts
  // 3, "0.001" gives "0001" and counts 1, and "0.0" counts 0.
  std::string digits;
  for (const char c : text.substr(0, text.find('e')))
    if (c >= '0' && c <= '9') digits += c;
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? 0 : digits.find_last_not_of('0') - first + 1;
}

// Appends a double as the shortest decimal text that reads back to it (null if it is not
// finite). The layout is the JSON library's: fixed notation for magnitudes from 1e-4 up
// to 1e15, integral values with ".0", otherwise d.ddde±XX. Where the library's digits are
// already shortest its text is kept, so those frames keep their bytes; where they are a
// digit too long, the shortest digits of std::to_chars take their place.
void append_number(std::string& out, double value) {
  // With no precision given, std::to_chars in scientific format yields the shortest round-trip
  // digits, such as "1.5e-05".
  const std::string library = Json(value).dump();
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  // If to_chars fails, the view is empty and has no 'e', so the condition below falls back to the
  // library's text.
  const std::string_view shortest(buffer, ec == std::errc() ? static_cast<std::size_t>(end - buffer) : 0);
  const std::size_t e_at = shortest.find('e');
  if (!std::isfinite(value) || e_at == std::string_view::npos ||
      significant_digits(library) <= significant_digits(shortest)) {
    out += library;
    return;
  }
  // value = ±0.digits · 10^n
  std::string digits;
  for (const char c : shortest.substr(0, e_at))
    if (c >= '0' && c <= '9') digits += c;
  int exponent = 0;
  // Skips an explicit '+'. A '-' is left for from_chars to read as the sign.
  std::from_chars(shortest.data() + e_at + (shortest[e_at + 1] == '+' ? 2 : 1), shortest.data() + shortest.size(),
                  exponent);
  const int k = static_cast<int>(digits.size());
  // n is the decimal exponent with the digits read as 0.ddd. For "1.5e+02", k = 2 and n = 3.
  const int n = exponent + 1;
  constexpr int kMinExp = -4;
  constexpr int kMaxExp = 15;
  // The digit loop dropped the sign, so it is written here.
  if (shortest.front() == '-') out += '-';
  // Integral value: "1.5e+02" becomes "15", then one '0', then ".0", giving "150.0".
  if (k <= n && n <= kMaxExp) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= kMaxExp) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (kMinExp < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits.front();
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    const int e = n - 1;
    out += e < 0 ? "e-" : "e+";
    const int magnitude = e < 0 ? -e : e;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  }
}

// The compact text of a document: the library's own, except for the numbers.
void append_json(std::string& out, const Json& j) {
  // Objects are written in the library's own iteration order. Keys and non-float scalars use the
  // library's strict dump, which throws on invalid UTF-8 instead of replacing it.
  switch (j.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : j.items()) {
        if (!first) out += ',';
        first = false;
        out += Json(key).dump(-1, ' ', false, Json::error_handler_t::strict);
        out += ':';
        append_json(out, value);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      // The count restarts for each array, so only a long array, not a deep or wide document,
      // triggers the poll.
      std::ptrdiff_t written = 0;
      for (const Json& value : j) {
        // A frame of a large model holds n-vectors; a request to stop ends the writing.
        if (stop_at_row(written++)) throw std::runtime_error("cancelled");
        if (!first) out += ',';
        first = false;
        append_json(out, value);
      }
      out += ']';
      return;
    }
    // Only floats are rewritten. Integers keep the library's text, so they never gain a ".0".
    case Json::value_t::number_float:
      append_number(out, j.get<double>());
      return;
    default:
      out += j.dump(-1, ' ', false, Json::error_handler_t::strict);
      return;
  }
}

// Least significant byte first: the value 0x0102 in 2 bytes is written as 02 01.
void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFFu));
}

// Reads from the highest byte down, so it inverts put_le for the same width.
std::uint64_t get_le(const unsigned char* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// Python receives every message as str, so any byte that is not part of well-formed
// UTF-8 (the reader quotes raw input) is written as \xNN.
std::string valid_utf8(std::string_view s) {
  // Accepts only well-formed sequences: no overlong forms (C0, C1, E0 below A0, F0 below 90), no
  // surrogates (ED A0..BF) and nothing above U+10FFFF (F4 above 8F, F5 and up). A rejected byte is
  // escaped alone and scanning resumes at the next byte, so "\xC3(" becomes \xC3 followed by "(".
  std::string out;
  out.reserve(s.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned c = byte(i);
    std::size_t n = 0;
    if (c < 0x80) n = 1;
    else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) n = 2;
    else if (c == 0xE0 && cont(i + 1, 0xA0) && cont(i + 2)) n = 3;
    else if (((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) && cont(i + 1) && cont(i + 2)) n = 3;
    else if (c == 0xED && cont(i + 1, 0x80, 0x9F) && cont(i + 2)) n = 3;
    else if (c == 0xF0 && cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3)) n = 4;
    else if (c >= 0xF1 && c <= 0xF3 && cont(i + 1) && cont(i + 2) && cont(i + 3)) n = 4;
    else if (c == 0xF4 && cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3)) n = 4;
    if (n == 0) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// The reader's description without its own prefix and position, which would disagree
// with the position reported here.
std::string reader_text(const Json::exception& error) {
  // Strips a leading "[...] " tag, then everything up to the first ": " of a "parse error..."
  // text. The remainder is capped at kMaxReaderText characters, with "..." marking the cut.
  std::string_view text = error.what();
  if (text.starts_with('[')) {
    const auto close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  if (text.starts_with("parse error")) {
    const auto colon = text.find(": ");
    if (colon != std::string_view::npos) text.remove_prefix(colon + 2);
  }
  std::string out(text.substr(0, kMaxReaderText));
  if (text.size() > kMaxReaderText) out += "...";
  return out;
}

// A double as the messages show it: shortest digits, integral values with ".0".
std::string float_text(double value) {
  // Any text with no '.', exponent or letter of "nan"/"inf" is integral and gains ".0", so 3
  // becomes "3.0" while 1e+20 stays "1e+20".
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text = ec == std::errc() ? std::string(buffer, end) : std::string("NaN");
  if (text.find_first_of(".eEna") == std::string::npos) text += ".0";
  return text;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += "\\u{" + std::to_string(static_cast<unsigned>(static_cast<unsigned char>(c))) + "}";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// An input iterator over the body that counts the bytes the JSON reader has taken.
// That count is the position errors report: after the bytes of the token that failed.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // taken is shared by every copy, so the postfix copy and the end iterator all report into the
  // same counter.
  CountingIterator(const char* p, std::size_t* taken) : p_(p), taken_(taken) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Equality compares positions only, which is all the parser needs to detect the end.
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_;
  std::size_t* taken_;
};

// Receives the reader's events and builds the Document, 16 bytes per value. Stops at
// the first syntax error and at the depth limit.
class Builder {
 public:
  // taken_ is read only when a failure is recorded, giving the byte count at that moment.
  explicit Builder(const std::size_t* taken) : taken_(taken) {}

  bool null() { return add(Kind::Null, 0); }
  bool boolean(bool value) { return add(value ? Kind::True : Kind::False, 0); }
  // Signed integers keep their two's-complement bits in the 64-bit slot. Readers bit_cast them
  // back.
  bool number_integer(Json::number_integer_t value) { return add(Kind::Signed, std::bit_cast<std::uint64_t>(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return add(Kind::Unsigned, value); }
  // The float's source text is not kept, only its value's bits.
  bool number_float(Json::number_float_t value, const Json::string_t&) {
    return add(Kind::Float, std::bit_cast<std::uint64_t>(value));
  }
  bool string(Json::string_t& value) { return text(value); }
  bool key(Json::string_t& value) { return text(value); }
  bool binary(Json::binary_t&) { return fail("unexpected binary value"); }
  bool start_object(std::size_t) { return open(Kind::Object); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // The parser runs in strict mode, so once the root value is complete, any further error is
  // reported as trailing text.
  bool parse_error(std::size_t, const std::string&, const Json::exception& error) {
    return fail(root_complete_ ? std::string("trailing characters") : reader_text(error));
  }

  // The top-level value was read to its end (anything after it is trailing text).
  bool root_complete() const { return root_complete_; }
  Document take_document() { return std::move(doc_); }
  const std::optional<Failure>& failure() const { return failure_; }

 private:
  // A scalar with no open container is itself the whole document, so reading it completes the
  // root.
  bool add(Kind kind, std::uint64_t bits, std::uint32_t length = 0) {
    // A frame of a large model holds n-vectors; a request to stop ends the reading.
    if (stop_at_row(static_cast<std::ptrdiff_t>(doc_.nodes.size()))) return fail("cancelled");
    doc_.nodes.push_back(Node{bits, length, kind});
    if (open_.empty()) root_complete_ = true;
    return true;
  }
  // Strings are appended to one shared buffer: bits holds the offset and length the size. Keys
  // become string nodes too, each directly followed by its value's node.
  bool text(const std::string& value) {
    // The length has to fit the node's 32-bit field.
    if (value.size() > std::numeric_limits<std::uint32_t>::max()) return fail("string too long");
    const std::uint64_t offset = doc_.strings.size();
    doc_.strings += value;
    return add(Kind::String, offset, static_cast<std::uint32_t>(value.size()));
  }
  // The node's bits are a placeholder until close fills them in. Depth is checked before anything
  // is pushed.
  bool open(Kind kind) {
    if (open_.size() == kMaxDepth) return fail("recursion limit exceeded");
    open_.push_back(doc_.nodes.size());
    doc_.nodes.push_back(Node{0, 0, kind});
    return true;
  }
  // Sets bits to the index just past the last descendant. For [1,2], node 0 gets bits 3 and nodes
  // 1 and 2 are the elements.
  bool close() {
    doc_.nodes[open_.back()].bits = doc_.nodes.size();
    open_.pop_back();
    if (open_.empty()) root_complete_ = true;
    return true;
  }
  // Returning false tells the SAX parser to stop. Only the failure reported at this moment is
  // recorded.
  bool fail(std::string what) {
    failure_ = Failure{*taken_, std::move(what)};
    return false;
  }

  const std::size_t* taken_;
  Document doc_;
  std::vector<std::size_t> open_;
  bool root_complete_ = false;
  std::optional<Failure> failure_;
};

// Exactly the four whitespace characters JSON allows.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// The body is rendered first, because the header has to carry its exact length. An exception from
// append_json, such as a cancellation, leaves this function with no frame.
std::string frame_of(std::uint32_t version, const Json& body) {
  std::string text;
  append_json(text, body);
  std::string frame;
  frame.reserve(kHeaderSize + text.size());
  frame.append(reinterpret_cast<const char*>(kMagic.data()), kMagic.size());
  put_le(frame, version, 4);
  put_le(frame, text.size(), 8);
  frame += text;
  return frame;
}

// Only the fixed header is checked here. Whether the body is complete is left to frame_body.
Result<Header> read_header(std::string_view bytes, std::string_view context) {
  if (bytes.size() < kHeaderSize)
    return VorskError::invalid_parameter(
        fmt("{}: buffer too short ({} < {} header bytes)", context, bytes.size(), kHeaderSize));
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
  if (!std::equal(kMagic.begin(), kMagic.end(), raw)) {
    const auto list = [](const unsigned char* p) {
      std::string out = "[";
      // Both expected and actual magic are listed as decimal byte values, such as [1, 2, 3].
      for (std::size_t i = 0; i < kMagic.size(); ++i) out += (i ? ", " : "") + std::to_string(p[i]);
      return out + "]";
    };
    return VorskError::invalid_parameter(
        fmt("{}: bad magic; expected {}, got {}", context, list(kMagic.data()), list(raw)));
  }
  // The version and length are read at fixed offsets right after the magic.
  return Header{static_cast<std::uint32_t>(get_le(raw + 5, 4)), get_le(raw + 9, 8)};
}

// Needs at least kHeaderSize bytes (as read_header checks), otherwise the subtraction below would
// wrap. Bytes beyond the declared length are ignored.
Result<std::string_view> frame_body(std::string_view bytes, const Header& header, std::string_view context) {
  if (header.length > std::numeric_limits<std::uint64_t>::max() - kHeaderSize)
    return VorskError::invalid_parameter(fmt("{}: length overflow", context));
  const std::uint64_t have = bytes.size() - kHeaderSize;
  if (have < header.length)
    return VorskError::invalid_parameter(
        fmt("{}: truncated body (have {} bytes, header says {} payload bytes follow the {}-byte header)", context,
            have, header.length, kHeaderSize));
  return bytes.substr(kHeaderSize, static_cast<std::size_t>(header.length));
}

VorskError decode_error(const Dialect& dialect, std::string_view body, std::size_t position, std::string_view what) {
  // A position past the end, like one from a failure after the last byte, is clamped to the body.
  position = std::min(position, body.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t p = 0; p < position; ++p) {
    if (body[p] == '\n') {
      ++line;
      line_start = p + 1;
    }
  }
  const std::size_t column = position - line_start;
  // The dialect picks whether "byte" shows the absolute offset or the column. valid_utf8 makes the
  // message readable as text even when it quotes raw input.
  return VorskError::invalid_parameter(
      valid_utf8(fmt("{}: JSON decode failed at byte {}: {} at line {} column {}", dialect.context,
                     dialect.byte_is_offset ? position : column, what, line, column)));
}

// One name gives `a`, two give `a` or `b`, and three or more give one of `a`, `b`, `c`. A count of
// zero leaves just "one of ".
std::string one_of(const std::string_view* names, std::size_t count) {
  const auto tick = [](std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.append(1, '`').append(s).append(1, '`');
    return out;
  };
  if (count == 1) return tick(names[0]);
  if (count == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) out += (i ? ", " : "") + tick(names[i]);
  return out;
}

// taken must point to a counter the caller owns. Only the first iterator ever advances it, and it
// is not reset here, so it should start at zero.
Parsed parse_document(std::string_view body, std::size_t* taken) {
  Builder builder(taken);
  const CountingIterator first(body.data(), taken);
  const CountingIterator last(body.data() + body.size(), taken);
  Parsed out;
  // The Document is taken even after a failure. parsed, root_complete and failure tell the caller
  // how far it got.
  out.parsed = Json::sax_parse(first, last, &builder, Json::input_format_t::json, /*strict=*/true,
                               /*ignore_comments=*/false);
  out.root_complete = builder.root_complete();
  out.failure = builder.failure();
  out.doc = builder.take_document();
  return out;
}

// ------------------------------------------------------------------------- Reader

std::size_t Reader::count(std::size_t container) const {
  std::size_t n = 0;
  // end_of steps over a whole element, nested values included, so only direct children are
  // counted.
  for (std::size_t e = container + 1; e < end_of(container); e = end_of(e)) ++n;
  return n;
}

// p is at the opening quote. A backslash skips the character after it. An unterminated string runs
// to the end of the body.
std::size_t Reader::skip_string(std::size_t p) const {
  for (++p; p < body_.size(); ++p) {
    if (body_[p] == '\\') ++p;
    else if (body_[p] == '"') return p + 1;
  }
  return body_.size();
}
std::size_t Reader::skip_scalar(std::size_t p) const {
  if (body_[p] == '"') return skip_string(p);
  while (p < body_.size() && !is_space(body_[p]) && body_[p] != ',' && body_[p] != ']' && body_[p] != '}') ++p;
  return p;
}
// Strings are skipped whole, so brackets inside them do not change the depth. The two bracket
// kinds are not matched against each other; this relies on the text being well-formed.
std::size_t Reader::skip_value(std::size_t p) const {
  if (body_[p] != '[' && body_[p] != '{') return skip_scalar(p);
  std::size_t depth = 0;
  while (p < body_.size()) {
    const char c = body_[p];
    if (c == '"') {
      p = skip_string(p);
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    if ((c == ']' || c == '}') && --depth == 0) return p + 1;
    ++p;
  }
  return body_.size();
}

// The text of node `target`: the nodes were made in text order, one per value and
// per key, so counting tokens finds it. The text before the end of the top-level
// value is well-formed JSON (the reader accepted it).
Reader::Span Reader::locate(std::size_t target) const {
  // Each key and each value counts as one token. A container counts at its opening bracket, and
  // the scan then moves inside it, matching the node order Builder produced. A target past the
  // last token gives an empty span at the end of the body.
  std::size_t index = 0;
  std::size_t p = body_.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // the reader skips a byte-order mark
  while (p < body_.size()) {
    const char c = body_[p];
    if (is_space(c) || c == ',' || c == ':' || c == ']' || c == '}') {
      ++p;
      continue;
    }
    if (index == target) return {p, skip_value(p)};
    ++index;
    // Keys are strings, so skip_scalar passes them and the ':' is then skipped as punctuation.
    p = (c == '[' || c == '{') ? p + 1 : skip_scalar(p);
  }
  return {body_.size(), body_.size()};
}
// Moves past whitespace and a closing '}' directly after it, the position just after an object's
// last member.
std::size_t Reader::after_member(std::size_t p) const {
  while (p < body_.size() && is_space(body_[p])) ++p;
  if (p < body_.size() && body_[p] == '}') ++p;
  return p;
}
// When payload_of_ is set, every error position is pinned just past that node's text, whatever
// node inside it failed.
std::optional<std::size_t> Reader::payload_position() const {
  if (!payload_of_) return std::nullopt;
  return after_member(locate(*payload_of_).end);
}
std::size_t Reader::at_end(std::size_t i) const { return payload_position().value_or(locate(i).end); }
std::size_t Reader::at_member(std::size_t i) const {
  if (auto fixed = payload_position()) return *fixed;
  return after_member(locate(i).end);
}
// A container is reported at its opening bracket and a scalar just after its text.
std::size_t Reader::at_value(std::size_t i) const {
  if (auto fixed = payload_position()) return *fixed;
  const Span span = locate(i);
  return is_container(i) ? span.begin : span.end;
}

std::string Reader::unexpected(std::size_t i) const {
  const Node& n = node(i);
  switch (n.kind) {
    case Kind::Null: return "null";
    case Kind::False: return "boolean `false`";
    case Kind::True: return "boolean `true`";
    case Kind::Unsigned: return "integer `" + std::to_string(n.bits) + "`";
    case Kind::Signed: {
      const auto v = std::bit_cast<std::int64_t>(n.bits);
      // A Signed zero can only come from "-0", so it is described as the double read_f64 returns
      // for it.
      return v == 0 ? std::string("floating point `-0.0`") : "integer `" + std::to_string(v) + "`";
    }
    case Kind::Float: return "floating point `" + float_text(std::bit_cast<double>(n.bits)) + "`";
    case Kind::String: return "string " + quoted(text(i));
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}
// Type errors point at the value, while value errors point past its text.
VorskError Reader::invalid_type(std::size_t i, std::string_view expected) const {
  return error_at(at_value(i), "invalid type: " + unexpected(i) + ", expected " + std::string(expected));
}
VorskError Reader::invalid_value(std::size_t i, std::string_view expected) const {
  return error_at(at_end(i), "invalid value: " + unexpected(i) + ", expected " + std::string(expected));
}

// Integers are widened to double, so an unsigned value above 2^53 may round.
Result<double> Reader::read_f64(std::size_t i) const {
  const Node& n = node(i);
  switch (n.kind) {
    case Kind::Float: return std::bit_cast<double>(n.bits);
    case Kind::Unsigned: return static_cast<double>(n.bits);
    case Kind::Signed: {
      // The reader gives "-0" as the integer 0; it is the double -0.0.
      const auto v = std::bit_cast<std::int64_t>(n.bits);
      return v == 0 ? -0.0 : static_cast<double>(v);
    }
    // The writer's null for NaN and the infinities: read as NaN, so that a fit with
    // a NaN scale or covariance still loads.
    case Kind::Null: return std::numeric_limits<double>::quiet_NaN();
    default: return invalid_type(i, "f64");
  }
}
Result<std::uint64_t> Reader::read_u64(std::size_t i) const {
  const Node& n = node(i);
  if (n.kind == Kind::Unsigned) return n.bits;
  // A negative integer is the right type with a wrong value. Floats, including the Signed zero
  // from "-0", and every other kind are type errors.
  if (n.kind == Kind::Signed && std::bit_cast<std::int64_t>(n.bits) < 0) return invalid_value(i, "u64");
  return invalid_type(i, "u64");
}
Result<bool> Reader::read_bool(std::size_t i) const {
  if (node(i).kind == Kind::True) return true;
  if (node(i).kind == Kind::False) return false;
  return invalid_type(i, "a boolean");
}
Result<std::string> Reader::read_string(std::size_t i) const {
  if (node(i).kind != Kind::String) return invalid_type(i, "a string");
  return std::string(text(i));
}

// Stops at the first element that is not a u64, returning its error.
Result<std::vector<std::uint64_t>> Reader::read_u64_list(std::size_t array) const {
  if (node(array).kind != Kind::Array) return invalid_type(array, "a sequence");
  std::vector<std::uint64_t> out;
  out.reserve(count(array));
  for (std::size_t e = array + 1; e < end_of(array); e = end_of(e)) {
    VORSK_ASSIGN_OR_RETURN(const std::uint64_t value, read_u64(e));
    out.push_back(value);
  }
  return out;
}

Result<std::pair<std::uint64_t, std::uint64_t>> Reader::read_pair(std::size_t e) const {
  if (node(e).kind != Kind::Array) return invalid_type(e, "a tuple of size 2");
  if (count(e) != 2) return error_at(at_end(e), fmt("invalid length {}, expected a tuple of size 2", count(e)));
  VORSK_ASSIGN_OR_RETURN(const std::uint64_t first, read_u64(e + 1));
  // end_of(e + 1) is the second element's node, whatever the first one holds.
  VORSK_ASSIGN_OR_RETURN(const std::uint64_t last, read_u64(end_of(e + 1)));
  return std::pair<std::uint64_t, std::uint64_t>{first, last};
}

Result<Reader::ArrayObject> Reader::read_array(std::size_t obj, std::size_t rank) const {
  static constexpr std::array<std::string_view, 3> kFields = {"v", "dim", "data"};
  if (node(obj).kind != Kind::Object) return invalid_type(obj, "an array object");
  ArrayObject out;
  std::array<bool, 3> seen{};
  // Members may come in any order. Unknown or repeated names are rejected, and each value node
  // directly follows its key.
  for (std::size_t key = obj + 1; key < end_of(obj); key = end_of(key + 1)) {
    const std::size_t value = key + 1;
    const std::size_t field = index_of(kFields, text(key));
    if (field == kFields.size())
      return error_at(at_member(key), fmt("unknown field `{}`, expected {}", text(key), one_of(kFields)));
    if (seen[field]) return error_at(at_member(key), fmt("duplicate field `{}`", kFields[field]));
    seen[field] = true;
    if (field == 0) {
      const Node& v = node(value);
      // "v" is checked as an 8-bit unsigned number first, and only then must it equal 1.
      if (v.kind == Kind::Unsigned && v.bits > 255) return invalid_value(value, "u8");
      if (v.kind != Kind::Unsigned) {
        if (v.kind == Kind::Signed && std::bit_cast<std::int64_t>(v.bits) < 0) return invalid_value(value, "u8");
        return invalid_type(value, "u8");
      }
      if (v.bits != 1) return error_at(at_member(value), fmt("unknown array version: {}", v.bits));
    } else if (field == 1) {
      // The rank is checked as soon as "dim" is read, even if "data" came earlier.
      VORSK_ASSIGN_OR_RETURN(out.dim, read_u64_list(value));
      if (out.dim.size() != rank)
        return error_at(at_end(value),
                        fmt("invalid length {}, expected an array of length {}", out.dim.size(), rank));
    } else {
      VORSK_RETURN_IF_ERROR(read_numbers(value, out.data));
    }
  }
  for (std::size_t f = 0; f < kFields.size(); ++f)
    if (!seen[f]) return error_at(at_end(obj), fmt("missing field `{}`", kFields[f]));
  // The extents are trusted only once they agree with the data actually present, so
  // nothing is ever allocated from them.
  std::uint64_t nonzero = 1;
  bool any_zero = false;
  bool fits = true;
  for (const std::uint64_t d : out.dim) {
    if (d == 0) {
      any_zero = true;
    } else if (nonzero > kMaxExtentProduct / d) {
      fits = false;
    } else {
      nonzero *= d;
    }
  }
  if (!fits || (any_zero ? 0 : nonzero) != static_cast<std::uint64_t>(out.data.size()))
    return error_at(at_end(obj), "data and dimension must match in size");
  return out;
}
Result<Vector> Reader::read_vector(std::size_t obj) const {
  VORSK_ASSIGN_OR_RETURN(ArrayObject a, read_array(obj, 1));
  return std::move(a.data);
}
Result<Matrix> Reader::read_matrix(std::size_t obj) const {
  VORSK_ASSIGN_OR_RETURN(const ArrayObject a, read_array(obj, 2));
  // Rows and columns come from a dim list already proven to have two extents matching the data's
  // size, so the copy below stays within m, filling it in row-major order.
  Matrix m(static_cast<Index>(a.dim[0]), static_cast<Index>(a.dim[1]));
  std::copy(a.data.data(), a.data.data() + a.data.size(), m.data());
  return m;
}


}  // namespace vorsk::json_frame
