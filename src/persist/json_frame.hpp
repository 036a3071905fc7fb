#pragma once
// The frame codec, internal to src/persist and free of any schema: the header, the
// writer's number text and array objects, and the bounded reader with its positioned
// errors. The reader parses a body
// into a flat Document (16 bytes a value, nesting refused past kMaxDepth) in one pass,
// then decoders walk it; nothing is ever allocated from a size the text merely claims.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/format.hpp"
#include "common/result.hpp"
#include "linalg/types.hpp"

namespace vorsk::json_frame {

using Json = nlohmann::ordered_json;

inline constexpr std::array<unsigned char, 5> kMagic = {'V', 'O', 'R', 'S', 'K'};
inline constexpr std::size_t kHeaderSize = 17;
// A frame written by this library nests at most seven levels deep; the limit only stops
// hostile input before it costs stack or time.
inline constexpr std::size_t kMaxDepth = 64;

// ------------------------------------------------------------------------- writing

Json to_json(const Vector& v);
Json to_json(const Matrix& m);
Json to_json(const std::vector<double>& values);  // a plain list
Json to_json(const std::vector<std::uint64_t>& values);

// Header and compact body. May throw: a string that is not UTF-8, or memory.
std::string frame_of(std::uint32_t version, const Json& body);

// The frame of the body `build()` makes; `context` starts the message of a failure.
template <typename Build>
Result<std::string> write_frame(std::string_view context, std::uint32_t version, Build&& build) {
  try {
    return frame_of(version, build());
  } catch (const std::exception& e) {
    return VorskError::invalid_parameter(fmt("{}: JSON encode failed: {}", context, e.what()));
  }
}

// ------------------------------------------------------------------------- header

struct Header {
  std::uint32_t version = 0;
  std::uint64_t length = 0;
};
// Refuses a buffer shorter than the header or with another magic.
Result<Header> read_header(std::string_view bytes, std::string_view context);
// The body the header announces; bytes after it are ignored.
Result<std::string_view> frame_body(std::string_view bytes, const Header& header, std::string_view context);

// ------------------------------------------------------------------------- reading

enum class Kind : std::uint8_t { Null, False, True, Unsigned, Signed, Float, String, Array, Object };

// One value or key of the body, in text order. A container is followed by its members,
// an object's as key, value, key, value, ...
struct Node {
  std::uint64_t bits = 0;    // the number's bits, a string's offset, or for a container
                             // the index one past its last member
  std::uint32_t length = 0;  // a string's length
  Kind kind = Kind::Null;
};

struct Document {
  std::deque<Node> nodes;  // grows in blocks: no doubling slack on large bodies
  std::string strings;
};

struct Failure {
  std::size_t position = 0;
  std::string what;
};

// How a decoder's messages begin, and whether "at byte" gives the offset in the body
// (otherwise the column, as the saved-fit frame has always written it).
struct Dialect {
  std::string_view context;
  bool byte_is_offset = true;
};

VorskError decode_error(const Dialect& dialect, std::string_view body, std::size_t position, std::string_view what);

struct Parsed {
  Document doc;
  bool parsed = false;         // the whole body is one value
  bool root_complete = false;  // the top-level value was read to its end
  std::optional<Failure> failure;
};
// May throw (memory); `taken` counts the bytes read so far, for that case.
Parsed parse_document(std::string_view body, std::size_t* taken);

// Parses `body` and decodes it with `decode(const Document&)`. After a complete value
// the schema is checked before trailing text is reported: a reader that decodes while it
// reads meets the schema error first.
template <typename T, typename Decode>
Result<T> decode_body(const Dialect& dialect, std::string_view body, Decode&& decode) {
  std::size_t taken = 0;
  try {
    const Parsed parsed = parse_document(body, &taken);
    if (parsed.root_complete) {
      Result<T> out = decode(parsed.doc);
      if (parsed.parsed || !out.ok()) return out;
    }
    if (parsed.failure) return decode_error(dialect, body, parsed.failure->position, parsed.failure->what);
    return decode_error(dialect, body, taken, "malformed document");
  } catch (const std::bad_alloc&) {
    return decode_error(dialect, body, taken, "out of memory");
  } catch (const std::exception& e) {
    return decode_error(dialect, body, taken, e.what());
  }
}

template <std::size_t N>
std::size_t index_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return i;
  return N;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::string_view* names, std::size_t count);
template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& names) {
  return one_of(names.data(), N);
}

// Reads a complete Document. Positions are worked out from the body text only when an
// error is reported, so a successful load pays nothing for them.
//
// Where an error is reported follows from how a streaming reader meets it:
//   - a value of the wrong type: after the value (a container: before it);
//   - a repeated or unknown key: after the key; a bad array version: after the value;
//     a missing key or extents that disagree with the data: after the closing brace;
//     the reader steps over blanks and one closing brace before it reports these;
//   - a tagged predictor is read whole before its payload is decoded (its tag may stand
//     anywhere), so every error in the payload of an outermost predictor, nested
//     predictors included, is reported at the one position after that predictor.
class Reader {
 public:
  Reader(const Dialect& dialect, std::string_view body, const Document& doc)
      : dialect_(dialect), body_(body), doc_(doc) {}

 protected:
  template <typename T, typename R>
  static Status assign(T& target, R&& result) {
    if (!result.ok()) return std::move(result).error();
    target = std::move(result).value();
    return Status::success();
  }

  // ---- the document

  const Node& node(std::size_t i) const { return doc_.nodes[i]; }
  bool is_container(std::size_t i) const { return node(i).kind == Kind::Array || node(i).kind == Kind::Object; }
  std::size_t end_of(std::size_t i) const { return is_container(i) ? node(i).bits : i + 1; }
  std::string_view text(std::size_t i) const {
    return std::string_view(doc_.strings).substr(node(i).bits, node(i).length);
  }
  std::size_t count(std::size_t container) const;

  // ---- positions and errors

  std::size_t at_end(std::size_t i) const;
  std::size_t at_member(std::size_t i) const;
  std::size_t at_value(std::size_t i) const;
  VorskError error_at(std::size_t position, std::string_view what) const {
    return decode_error(dialect_, body_, position, what);
  }
  VorskError invalid_type(std::size_t i, std::string_view expected) const;
  VorskError invalid_value(std::size_t i, std::string_view expected) const;

  // ---- scalars

  // null (the writer's NaN and infinities) reads as NaN.
  Result<double> read_f64(std::size_t i) const;
  Result<std::uint64_t> read_u64(std::size_t i) const;
  Result<bool> read_bool(std::size_t i) const;
  Result<std::string> read_string(std::size_t i) const;
  // A string naming one of `names`; its index.
  template <std::size_t N>
  Result<std::size_t> read_variant(std::size_t i, const std::array<std::string_view, N>& names) const {
    if (node(i).kind != Kind::String) return invalid_type(i, "variant identifier");
    const std::size_t index = index_of(names, text(i));
    if (index == N) return error_at(at_end(i), fmt("unknown variant `{}`, expected {}", text(i), one_of(names)));
    return index;
  }

  // ---- lists and array objects

  // A JSON array of numbers into `out` (a std::vector or a Vector), sized from the text.
  template <typename Out>
  Status read_numbers(std::size_t array, Out& out) const {
    if (node(array).kind != Kind::Array) return invalid_type(array, "a sequence");
    out.resize(static_cast<decltype(out.size())>(count(array)));
    std::size_t k = 0;
    for (std::size_t e = array + 1; e < end_of(array); e = end_of(e)) {
      VORSK_ASSIGN_OR_RETURN(out[static_cast<decltype(out.size())>(k)], read_f64(e));
      ++k;
    }
    return Status::success();
  }
  Result<std::vector<std::uint64_t>> read_u64_list(std::size_t array) const;
  // A two-element list of u64.
  Result<std::pair<std::uint64_t, std::uint64_t>> read_pair(std::size_t i) const;
  Result<Vector> read_vector(std::size_t obj) const;
  Result<Matrix> read_matrix(std::size_t obj) const;

  // ---- structs

  // Walks the members of a struct-like object: a known key given twice is refused,
  // every other key (a tag among them) is passed over, and `take(field, value)` reads
  // each known member. Returns which fields were present.
  template <std::size_t N, typename Take>
  Result<std::array<bool, N>> read_members(std::size_t obj, const std::array<std::string_view, N>& names,
                                           Take&& take) const {
    std::array<bool, N> seen{};
    for (std::size_t key = obj + 1; key < end_of(obj); key = end_of(key + 1)) {
      const std::size_t field = index_of(names, text(key));
      if (field == N) continue;
      if (seen[field]) return error_at(at_member(key), fmt("duplicate field `{}`", names[field]));
      seen[field] = true;
      VORSK_RETURN_IF_ERROR(take(field, key + 1));
    }
    return seen;
  }
  // The first of the leading `required` fields that is absent, if any.
  template <std::size_t N>
  Status require(std::size_t obj, const std::array<std::string_view, N>& names, const std::array<bool, N>& seen,
                 std::size_t required = N) const {
    for (std::size_t f = 0; f < required; ++f)
      if (!seen[f]) return error_at(at_end(obj), fmt("missing field `{}`", names[f]));
    return Status::success();
  }
  // An object of `names` fields read by `take`, the leading `required` of them required.
  template <std::size_t N, typename Take>
  Status read_struct(std::size_t obj, std::string_view what, const std::array<std::string_view, N>& names,
                     Take&& take, std::size_t required = N) const {
    if (node(obj).kind != Kind::Object) return invalid_type(obj, what);
    VORSK_ASSIGN_OR_RETURN(const auto seen, read_members(obj, names, std::forward<Take>(take)));
    return require(obj, names, seen, required);
  }

  // ---- tagged predictors

  // An object tagged by its "kind" member, one of `kinds`: `payload(kind index)` decodes
  // the rest. Errors inside the payload of the outermost one are reported after it.
  template <std::size_t N, typename Payload>
  auto read_tagged(std::size_t obj, std::string_view what, const std::array<std::string_view, N>& kinds,
                   Payload&& payload) -> decltype(payload(std::size_t{0})) {
    if (node(obj).kind != Kind::Object) return invalid_type(obj, what);
    std::optional<std::size_t> kind;
    for (std::size_t key = obj + 1; key < end_of(obj); key = end_of(key + 1)) {
      if (text(key) != "kind") continue;
      if (kind) return error_at(at_member(key), "duplicate field `kind`");
      VORSK_ASSIGN_OR_RETURN(kind, read_variant(key + 1, kinds));
    }
    if (!kind) return error_at(at_end(obj), "missing field `kind`");
    const bool outermost = !payload_of_;
    if (outermost) payload_of_ = obj;
    auto out = payload(*kind);
    if (outermost) payload_of_.reset();
    return out;
  }

  const Dialect dialect_;
  std::string_view body_;
  const Document& doc_;

 private:
  struct ArrayObject {
    std::vector<std::uint64_t> dim;
    Vector data;
  };
  Result<ArrayObject> read_array(std::size_t obj, std::size_t rank) const;

  struct Span {
    std::size_t begin;
    std::size_t end;
  };
  std::size_t skip_string(std::size_t p) const;
  std::size_t skip_scalar(std::size_t p) const;
  std::size_t skip_value(std::size_t p) const;
  Span locate(std::size_t target) const;
  std::size_t after_member(std::size_t p) const;
  std::optional<std::size_t> payload_position() const;
  std::string unexpected(std::size_t i) const;

  // The outermost tagged predictor whose payload is being decoded.
  std::optional<std::size_t> payload_of_;
};

}  // namespace vorsk::json_frame
