/*
 * Decodes one MessagePack envelope into an `L2Envelope`. `decode_envelope` reads the top map once:
 * it reads "seq" in place, and for every other entry it records the key and the value's start,
 * then skips the value, which checks it in full. It then finds the "type" entry, maps it to a
 * variant index, and `read_kind` seeks back to each saved value to fill that record through its
 * `Fields` table. Every reader returns false after `Decoder::fail` has stored a message, and
 * callers stop at the first false. `decode_l2_envelope` turns that message into a `DecodeError`.
 */
#include "orvanta/l2_types.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <limits>
#include <cstring>
#include <string_view>

#include "orvanta/src/utf8.hpp"

// A MessagePack reader at the level of markers: the relay format accepts or rejects a key or a
// tag by its exact format (a uint 8 tag index is fine, a uint 16 one is not), which a generic
// object model would lose. The map is validated and set aside in one pass (nothing is allocated
// for a count the input only claims), then the records are built from the kept spans.

namespace orvanta {
namespace {

// Maps, arrays and extension values: the top-level map is level 1; level 1024 is refused.
constexpr int depth_limit = 1024;

// `is_unsigned` and `is_signed` test ranges, so the unsigned and signed members must stay
// contiguous and in this order.
enum class Fmt : std::uint8_t {
  PosFixint, Uint8, Uint16, Uint32, Uint64,
  NegFixint, Int8, Int16, Int32, Int64,
  Nil, Bool, Float32, Float64, Str, Bin, Array, Map, Ext, Reserved,
};

bool is_unsigned(Fmt f) { return f >= Fmt::PosFixint && f <= Fmt::Uint64; }
bool is_signed(Fmt f) { return f >= Fmt::NegFixint && f <= Fmt::Int64; }
bool is_text(Fmt f) { return f == Fmt::Str || f == Fmt::Bin; }
bool is_container(Fmt f) { return f == Fmt::Array || f == Fmt::Map || f == Fmt::Ext; }
// The unsigned formats a tag index or a field position may be written in.
bool is_index_form(Fmt f) { return f == Fmt::PosFixint || f == Fmt::Uint8 || f == Fmt::Uint64; }

// One value's head: scalars complete, str/bin/ext with their bytes, array/map with their count.
struct Item {
  Fmt fmt = Fmt::Nil;
  std::uint64_t u = 0;  // unsigned formats, and counts/lengths
  std::int64_t i = 0;   // signed formats
  // Holds Float32 values too, widened to double.
  double f = 0.0;
  bool b = false;
  const std::uint8_t* data = nullptr;  // str, bin, ext

  // Meaningful only for str, bin and ext, where `u` is the length. The view points into the input,
  // which must outlive it.
  std::string_view bytes() const {
    return {reinterpret_cast<const char*>(data), static_cast<std::size_t>(u)};
  }
};

// Builds the wording of a type or value error. Containers are named by kind only, and 32 bytes
// holds the longest shortest-form `to_chars` output of these types.
std::string describe(const Item& it) {
  char buf[32];
  switch (it.fmt) {
    case Fmt::PosFixint: case Fmt::Uint8: case Fmt::Uint16: case Fmt::Uint32: case Fmt::Uint64: {
      auto r = std::to_chars(buf, buf + sizeof buf, it.u);
      return "integer `" + std::string(buf, r.ptr) + "`";
    }
    case Fmt::NegFixint: case Fmt::Int8: case Fmt::Int16: case Fmt::Int32: case Fmt::Int64: {
      auto r = std::to_chars(buf, buf + sizeof buf, it.i);
      return "integer `" + std::string(buf, r.ptr) + "`";
    }
    case Fmt::Float32: case Fmt::Float64: {
      auto r = std::to_chars(buf, buf + sizeof buf, it.f);
      return "floating point `" + std::string(buf, r.ptr) + "`";
    }
    case Fmt::Nil: return "unit value";
    case Fmt::Bool: return it.b ? "boolean `true`" : "boolean `false`";
    case Fmt::Str: return "string";
    case Fmt::Bin: return "byte array";
    case Fmt::Array: return "sequence";
    case Fmt::Map: return "map";
    case Fmt::Ext: return "extension value";
    case Fmt::Reserved: return "reserved marker 0xc1";
  }
  return "value";
}

// A cursor over the input that never copies it. `seek` lets decoding return to positions saved
// earlier, and after a failure the stored message belongs to the step that failed.
class Decoder {
 public:
  Decoder(std::span<const std::uint8_t> in) : p_(in.data()), end_(in.data() + in.size()) {}

  const std::uint8_t* pos() const { return p_; }
  void seek(const std::uint8_t* p) { p_ = p; }
  DecodeError take_error() { return DecodeError{std::move(error_)}; }

  // Always returns false, so it can be written as `return fail(...)`.
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  bool invalid_type(const Item& it, std::string_view expected) {
    return fail("invalid type: " + describe(it) + ", expected " + std::string(expected));
  }
  bool invalid_value(const Item& it, std::string_view expected) {
    return fail("invalid value: " + describe(it) + ", expected " + std::string(expected));
  }
  bool duplicate(std::string_view field) { return fail("duplicate field `" + std::string(field) + "`"); }
  bool missing(std::string_view field) { return fail("missing field `" + std::string(field) + "`"); }

  // Reads one value's head. `level` is the nesting level a container here would have.
  bool head(Item& it, int level) {
    if (p_ == end_) return fail("IO error while reading marker: unexpected end of file");
    const std::uint8_t m = *p_++;
    // For example, 0x05 gives PosFixint with u = 5.
    if (m <= 0x7f) return set_uint(it, Fmt::PosFixint, m);
    if (m >= 0xe0) {
      it.fmt = Fmt::NegFixint;
      // The cast sign-extends: 0xff gives -1 and 0xe0 gives -32.
      it.i = static_cast<std::int8_t>(m);
      return true;
    }
    // Fixmap and fixarray keep their count in the low nibble, so 0x82 is a map of 2 pairs. Only
    // the count is read here, and the elements follow.
    if (m <= 0x8f) return container(it, Fmt::Map, m & 0x0f, level);
    if (m <= 0x9f) return container(it, Fmt::Array, m & 0x0f, level);
    // Fixstr keeps its length in the low 5 bits, so 0xa3 is a 3-byte string.
    if (m <= 0xbf) return blob(it, Fmt::Str, m & 0x1f);
    std::uint64_t n = 0;
    switch (m) {
      case 0xc0: it.fmt = Fmt::Nil; return true;
      // Decoded, not refused here. `skip` and the key check reject it, and `describe` names it.
      case 0xc1: it.fmt = Fmt::Reserved; return true;
      case 0xc2: case 0xc3: it.fmt = Fmt::Bool; it.b = m == 0xc3; return true;
      case 0xc4: return be(n, 1) && blob(it, Fmt::Bin, n);
      case 0xc5: return be(n, 2) && blob(it, Fmt::Bin, n);
      case 0xc6: return be(n, 4) && blob(it, Fmt::Bin, n);
      // Ext 8/16/32: a big-endian length, then one type byte, then the data.
      case 0xc7: return ext(it, 1, 0, level);
      case 0xc8: return ext(it, 2, 0, level);
      case 0xc9: return ext(it, 4, 0, level);
      // The 4 big-endian bytes are reinterpreted as an IEEE float and widened to double.
      case 0xca: {
        if (!be(n, 4)) return false;
        float v;
        const auto bits = static_cast<std::uint32_t>(n);
        std::memcpy(&v, &bits, 4);
        it.fmt = Fmt::Float32;
        it.f = v;
        return true;
      }
      case 0xcb: {
        if (!be(n, 8)) return false;
        it.fmt = Fmt::Float64;
        it.f = std::bit_cast<double>(n);
        return true;
      }
      case 0xcc: return be(n, 1) && set_uint(it, Fmt::Uint8, n);
      case 0xcd: return be(n, 2) && set_uint(it, Fmt::Uint16, n);
      case 0xce: return be(n, 4) && set_uint(it, Fmt::Uint32, n);
      case 0xcf: return be(n, 8) && set_uint(it, Fmt::Uint64, n);
      // The narrowing cast sign-extends, so byte 0xff as int8 gives -1.
      case 0xd0: return be(n, 1) && set_int(it, Fmt::Int8, static_cast<std::int8_t>(n));
      case 0xd1: return be(n, 2) && set_int(it, Fmt::Int16, static_cast<std::int16_t>(n));
      case 0xd2: return be(n, 4) && set_int(it, Fmt::Int32, static_cast<std::int32_t>(n));
      case 0xd3: return be(n, 8) && set_int(it, Fmt::Int64, static_cast<std::int64_t>(n));
      case 0xd4: return ext(it, 0, 1, level);
      case 0xd5: return ext(it, 0, 2, level);
      case 0xd6: return ext(it, 0, 4, level);
      case 0xd7: return ext(it, 0, 8, level);
      case 0xd8: return ext(it, 0, 16, level);
      case 0xd9: return be(n, 1) && blob(it, Fmt::Str, n);
      case 0xda: return be(n, 2) && blob(it, Fmt::Str, n);
      case 0xdb: return be(n, 4) && blob(it, Fmt::Str, n);
      // The depth is checked before the count bytes are read.
      case 0xdc: return depth_ok(level) && be(n, 2) && container(it, Fmt::Array, n, level);
      case 0xdd: return depth_ok(level) && be(n, 4) && container(it, Fmt::Array, n, level);
      case 0xde: return depth_ok(level) && be(n, 2) && container(it, Fmt::Map, n, level);
      case 0xdf: return depth_ok(level) && be(n, 4) && container(it, Fmt::Map, n, level);
    }
    return fail("invalid marker");  // unreachable: every byte is a marker
  }

  // Skips one whole value; the element loop is bounded by the bytes really present.
  bool skip(int level) {
    Item it;
    if (!head(it, level)) return false;
    // 0xc1 is not a value, so it cannot be skipped as one.
    if (it.fmt == Fmt::Reserved) return invalid_type(it, "any value");
    if (it.fmt == Fmt::Array) {
      for (std::uint64_t k = 0; k < it.u; ++k)
        if (!skip(level + 1)) return false;
    } else if (it.fmt == Fmt::Map) {
      for (std::uint64_t k = 0; k < it.u; ++k)
        if (!skip(level + 1) || !skip(level + 1)) return false;
    }
    return true;
  }

  // Non-negative signed formats are accepted: int8 5 gives 5, while int8 -1 is an invalid value.
  bool read_u64(std::uint64_t& out, int level) {
    Item it;
    if (!head(it, level)) return false;
    if (is_unsigned(it.fmt)) {
      out = it.u;
      return true;
    }
    if (is_signed(it.fmt)) {
      if (it.i < 0) return invalid_value(it, "u64");
      out = static_cast<std::uint64_t>(it.i);
      return true;
    }
    return invalid_type(it, "u64");
  }

  // Range-checks against T. For example, with T = int32, uint32 3000000000 exceeds 2147483647 and
  // is reported as an invalid value, expected "i32".
  template <class T>
  bool read_int(T& out, int level, std::string_view expected) {
    Item it;
    if (!head(it, level)) return false;
    if (is_unsigned(it.fmt)) {
      if (it.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return invalid_value(it, expected);
      out = static_cast<T>(it.u);
      return true;
    }
    if (is_signed(it.fmt)) {
      if (it.i < std::numeric_limits<T>::min() || it.i > std::numeric_limits<T>::max())
        return invalid_value(it, expected);
      out = static_cast<T>(it.i);
      return true;
    }
    return invalid_type(it, expected);
  }
  bool read_i32(std::int32_t& out, int level) { return read_int(out, level, "i32"); }
  bool read_i64(std::int64_t& out, int level) { return read_int(out, level, "i64"); }

  // Integers of any format are converted; uint64 values above 2^53 may round.
  bool read_f64(double& out, int level) {
    Item it;
    if (!head(it, level)) return false;
    if (it.fmt == Fmt::Float32 || it.fmt == Fmt::Float64)
      out = it.f;
    else if (is_unsigned(it.fmt))
      out = static_cast<double>(it.u);
    else if (is_signed(it.fmt))
      out = static_cast<double>(it.i);
    else
      return invalid_type(it, "f64");
    return true;
  }

  // Bin is accepted as text when its bytes are valid UTF-8; the bytes are copied into `out`.
  bool text_of(const Item& it, std::string& out) {
    if (!is_text(it.fmt)) return invalid_type(it, "a string");
    const auto b = it.bytes();
    if (!utf8::valid(b)) return invalid_value(it, "a string");
    out.assign(b);
    return true;
  }
  bool read_text(std::string& out, int level) {
    Item it;
    return head(it, level) && text_of(it, out);
  }
  // Nil clears the optional. Any other value must be text, which is written into a newly emplaced
  // string.
  bool read_opt_text(std::optional<std::string>& out, int level) {
    Item it;
    if (!head(it, level)) return false;
    if (it.fmt == Fmt::Nil) {
      out.reset();
      return true;
    }
    return text_of(it, out.emplace());
  }

  bool read_rows(std::vector<SnapshotEntry>& out, int level);

 private:
  bool set_uint(Item& it, Fmt f, std::uint64_t v) {
    it.fmt = f;
    it.u = v;
    return true;
  }
  bool set_int(Item& it, Fmt f, std::int64_t v) {
    it.fmt = f;
    it.i = v;
    return true;
  }
  // Reads n big-endian bytes, with n at most 8; bytes 01 02 give 258. On short input it fails
  // without moving the cursor.
  bool be(std::uint64_t& out, int n) {
    if (end_ - p_ < n) return fail("IO error while reading data: unexpected end of file");
    out = 0;
    for (int k = 0; k < n; ++k) out = (out << 8) | p_[k];
    p_ += n;
    return true;
  }
  // The remaining size is compared as uint64, so a claimed length far past the input fails here.
  // `data` points into the input.
  bool blob(Item& it, Fmt f, std::uint64_t n) {
    if (static_cast<std::uint64_t>(end_ - p_) < n)
      return fail("IO error while reading data: unexpected end of file");
    it.fmt = f;
    it.u = n;
    it.data = p_;
    p_ += n;
    return true;
  }
  // Yields false through `fail` once `level` reaches 1024.
  bool depth_ok(int level) { return level < depth_limit || fail("depth limit exceeded"); }
  // The count is not checked against the input here; a count that is too large fails later, when
  // an element read reaches the end.
  bool container(Item& it, Fmt f, std::uint64_t n, int level) {
    if (!depth_ok(level)) return false;
    it.fmt = f;
    it.u = n;
    return true;
  }
  // `len_bytes` 0: a fixext of `fixed` data bytes.
  bool ext(Item& it, int len_bytes, std::uint64_t fixed, int level) {
    if (!depth_ok(level)) return false;
    std::uint64_t n = fixed, type = 0;
    if (len_bytes && !be(n, len_bytes)) return false;
    if (!be(type, 1)) return false;
    return blob(it, Fmt::Ext, n);
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::string error_;
};

// Field tables: names in declaration order (a field's position is its index), the required
// ones as a bit mask, and the reader of each.
template <class T>
struct Fields;

template <>
struct Fields<l2::Depth> {
  // A field's position is its index here, and bit k of `required` stands for `names[k]`.
  static constexpr std::array<std::string_view, 7> names{
      "symbol", "position", "operation", "side", "price", "size", "exchange"};
  // Bits 0 to 5 are set, so "exchange" may be absent.
  static constexpr std::uint32_t required = 0b0111111;
  static bool read(Decoder& d, l2::Depth& m, std::size_t i, int lv) {
    switch (i) {
      case 0: return d.read_text(m.symbol, lv);
      case 1: return d.read_i32(m.position, lv);
      case 2: return d.read_i32(m.operation, lv);
      case 3: return d.read_text(m.side, lv);
      case 4: return d.read_f64(m.price, lv);
      case 5: return d.read_i64(m.size, lv);
      // `struct_entry` passes only indexes below `names.size()`, so the default case is index 6.
      default: return d.read_text(m.exchange, lv);
    }
  }
};

template <>
struct Fields<l2::Trade> {
  static constexpr std::array<std::string_view, 5> names{"symbol", "time", "price", "size",
                                                         "exchange"};
  // "exchange" is optional.
  static constexpr std::uint32_t required = 0b01111;
  static bool read(Decoder& d, l2::Trade& m, std::size_t i, int lv) {
    switch (i) {
      case 0: return d.read_text(m.symbol, lv);
      case 1: return d.read_text(m.time, lv);
      case 2: return d.read_f64(m.price, lv);
      case 3: return d.read_i64(m.size, lv);
      default: return d.read_text(m.exchange, lv);
    }
  }
};

template <>
struct Fields<l2::RtVolume> {
  static constexpr std::array<std::string_view, 3> names{"symbol", "total_volume", "vwap"};
  static constexpr std::uint32_t required = 0b111;
  static bool read(Decoder& d, l2::RtVolume& m, std::size_t i, int lv) {
    switch (i) {
      case 0: return d.read_text(m.symbol, lv);
      case 1: return d.read_f64(m.total_volume, lv);
      default: return d.read_f64(m.vwap, lv);
    }
  }
};

template <>
struct Fields<l2::ContractInfo> {
  static constexpr std::array<std::string_view, 4> names{"symbol", "long_name", "industry",
                                                         "category"};
  static constexpr std::uint32_t required = 0b1111;
  static bool read(Decoder& d, l2::ContractInfo& m, std::size_t i, int lv) {
    switch (i) {
      case 0: return d.read_text(m.symbol, lv);
      case 1: return d.read_text(m.long_name, lv);
      case 2: return d.read_text(m.industry, lv);
      default: return d.read_text(m.category, lv);
    }
  }
};

template <>
struct Fields<l2::Snapshot> {
  static constexpr std::array<std::string_view, 3> names{"symbol", "bids", "asks"};
  static constexpr std::uint32_t required = 0b111;
  static bool read(Decoder& d, l2::Snapshot& m, std::size_t i, int lv) {
    switch (i) {
      case 0: return d.read_text(m.symbol, lv);
      // The rows arrive as a sequence of maps or arrays; see `read_row`.
      case 1: return d.read_rows(m.bids, lv);
      default: return d.read_rows(m.asks, lv);
    }
  }
};

template <>
struct Fields<l2::DepthStatus> {
  static constexpr std::array<std::string_view, 2> names{"symbol", "message"};
  static constexpr std::uint32_t required = 0b11;
  static bool read(Decoder& d, l2::DepthStatus& m, std::size_t i, int lv) {
    return i == 0 ? d.read_text(m.symbol, lv) : d.read_text(m.message, lv);
  }
};

template <>
struct Fields<l2::Luld> {
  static constexpr std::array<std::string_view, 4> names{"symbol", "limit_up", "limit_down",
                                                         "indicator"};
  // "indicator" may be absent or nil.
  static constexpr std::uint32_t required = 0b0111;
  static bool read(Decoder& d, l2::Luld& m, std::size_t i, int lv) {
    switch (i) {
      case 0: return d.read_text(m.symbol, lv);
      case 1: return d.read_f64(m.limit_up, lv);
      case 2: return d.read_f64(m.limit_down, lv);
      default: return d.read_opt_text(m.indicator, lv);
    }
  }
};

template <>
struct Fields<SnapshotEntry> {
  static constexpr std::array<std::string_view, 5> names{"position", "side", "price", "size",
                                                         "exchange"};
  // "exchange" is optional, which is why a 4-element row array is accepted.
  static constexpr std::uint32_t required = 0b01111;
  static bool read(Decoder& d, SnapshotEntry& m, std::size_t i, int lv) {
    switch (i) {
      case 0: return d.read_i32(m.position, lv);
      case 1: return d.read_text(m.side, lv);
      case 2: return d.read_f64(m.price, lv);
      case 3: return d.read_i64(m.size, lv);
      default: return d.read_text(m.exchange, lv);
    }
  }
};

// Reads one entry of a struct map whose key is `key` and whose value starts at the decoder's
// position (`level`: the level a container value would have).
template <class T>
bool struct_entry(Decoder& d, T& out, const Item& key, std::uint32_t& seen, int level) {
  // A key is matched by name or by position. An unknown name or an out-of-range position has its
  // value skipped rather than refused.
  constexpr auto& names = Fields<T>::names;
  std::size_t idx = names.size();
  if (is_text(key.fmt)) {
    const auto b = key.bytes();
    // No early exit is needed: the names are distinct, so at most one matches.
    for (std::size_t k = 0; k < names.size(); ++k)
      if (names[k] == b) idx = k;
  } else if (is_index_form(key.fmt)) {
    if (key.u < names.size()) idx = static_cast<std::size_t>(key.u);
  } else {
    return d.invalid_type(key, "field identifier");
  }
  if (idx == names.size()) return d.skip(level);
  // A field given twice is refused even if both values match, whether by name or by position;
  // "price" and key 2 in a `Trade` collide.
  if (seen & (1u << idx)) return d.duplicate(names[idx]);
  seen |= 1u << idx;
  return Fields<T>::read(d, out, idx, level);
}

template <class T>
bool check_missing(Decoder& d, std::uint32_t seen) {
  // `countr_zero` reports the lowest missing index first. For example, mask 0b0111111 with seen
  // 0b0000101 leaves 0b0111010, so "position" is reported.
  const std::uint32_t absent = Fields<T>::required & ~seen;
  if (absent == 0) return true;
  return d.missing(Fields<T>::names[std::countr_zero(absent)]);
}

// A row may be a map with named or positional keys, or an array read by position.
bool read_row(Decoder& d, SnapshotEntry& row, int level) {
  Item it;
  if (!d.head(it, level)) return false;
  if (it.fmt == Fmt::Map) {
    std::uint32_t seen = 0;
    for (std::uint64_t k = 0; k < it.u; ++k) {
      Item key;
      if (!d.head(key, level + 1)) return false;
      if (!struct_entry(d, row, key, seen, level + 1)) return false;
    }
    return check_missing<SnapshotEntry>(d, seen);
  }
  if (it.fmt == Fmt::Array) {
    const std::uint64_t n = it.u;
    // The fields are read before the length is judged, so a type error in an element is reported
    // ahead of a length error. With n = 4, "exchange" keeps its default; with n = 7, five fields
    // are read and then the length fails.
    const std::size_t given = n < 5 ? static_cast<std::size_t>(n) : 5;
    for (std::size_t k = 0; k < given; ++k)
      if (!Fields<SnapshotEntry>::read(d, row, k, level + 1)) return false;
    if (n < 4)
      return d.fail("invalid length " + std::to_string(n) +
                    ", expected struct SnapshotEntry with 5 elements");
    if (n > 5)
      return d.fail("invalid length " + std::to_string(n) + ", expected 5 elements in sequence");
    return true;
  }
  return d.invalid_type(it, "struct SnapshotEntry");
}

// Replaces any earlier contents of `out`.
bool Decoder::read_rows(std::vector<SnapshotEntry>& out, int level) {
  Item it;
  if (!head(it, level)) return false;
  if (it.fmt != Fmt::Array) return invalid_type(it, "a sequence");
  // The whole message was validated before any field is read, so this count is real.
  out.clear();
  out.reserve(static_cast<std::size_t>(it.u));
  for (std::uint64_t k = 0; k < it.u; ++k)
    if (!read_row(*this, out.emplace_back(), level + 1)) return false;
  return true;
}

// One set-aside entry of the envelope map: its key and where its value starts.
struct Entry {
  Item key;
  const std::uint8_t* value;
};

// Entries in map order; a few inline, more on the heap as they are really read.
class Entries {
 public:
  // The first 16 entries go into the inline array and later ones onto the heap, so the heap grows
  // only with entries actually read.
  void push(const Entry& e) {
    if (n_ < inline_.size())
      inline_[n_] = e;
    else
      spill_.push_back(e);
    ++n_;
  }
  std::size_t size() const { return n_; }
  const Entry& operator[](std::size_t i) const {
    return i < inline_.size() ? inline_[i] : spill_[i - inline_.size()];
  }

 private:
  std::array<Entry, 16> inline_;
  std::vector<Entry> spill_;
  std::size_t n_ = 0;
};

// Tag k selects alternative k of `msg.kind` through `read_kind<k>`, so this order must follow that
// of the variant.
constexpr std::array<std::string_view, 7> tags{
    "depth", "trade", "rt_volume", "contract_info", "snapshot", "depth_status", "luld"};

// "trade" gives 1, and uint8 3 gives 3. A uint8 of 9 is an invalid value, and a uint16 of 1 is an
// invalid type.
bool tag_index(Decoder& d, const Item& tag, std::size_t& out) {
  if (is_text(tag.fmt)) {
    const auto b = tag.bytes();
    for (std::size_t k = 0; k < tags.size(); ++k)
      if (tags[k] == b) {
        out = k;
        return true;
      }
    std::string expected = "one of ";
    for (std::size_t k = 0; k < tags.size(); ++k) {
      if (k) expected += ", ";
      expected += "`" + std::string(tags[k]) + "`";
    }
    // The unknown name is quoted lossily, so a key that is not valid UTF-8 can still be shown.
    return d.fail("unknown variant `" + utf8::lossy(b) + "`, expected " + expected);
  }
  if (is_index_form(tag.fmt)) {
    if (tag.u >= tags.size()) return d.invalid_value(tag, "variant index 0 <= i < 7");
    out = static_cast<std::size_t>(tag.u);
    return true;
  }
  return d.invalid_type(tag, "variant identifier");
}

// The record's values sit at level 2, inside the level-1 top map.
template <std::size_t I>
bool read_kind(Decoder& d, L2Message& msg, const Entries& entries, std::size_t tag_entry) {
  auto& m = msg.kind.emplace<I>();
  using T = std::decay_t<decltype(m)>;
  std::uint32_t seen = 0;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    // The tag entry is not a field of the record.
    if (k == tag_entry) continue;
    d.seek(entries[k].value);
    if (!struct_entry(d, m, entries[k].key, seen, 2)) return false;
  }
  return check_missing<T>(d, seen);
}

bool equals(const Item& key, std::string_view name) { return is_text(key.fmt) && key.bytes() == name; }

bool decode_envelope(Decoder& d, L2Envelope& out) {
  Item top;
  if (!d.head(top, 1)) return false;
  if (top.fmt != Fmt::Map) return d.invalid_type(top, "struct L2Envelope");

  bool have_seq = false;
  Entries entries;
  for (std::uint64_t k = 0; k < top.u; ++k) {
    Item key;
    if (!d.head(key, 2)) return false;
    // Keys that are not text or containers pass here; a nil, bool or float key is refused later by
    // `struct_entry` as a field identifier.
    if (key.fmt == Fmt::Reserved || is_container(key.fmt)) return d.invalid_type(key, "a key");
    // "seq" is read in place and is not kept with the other entries.
    if (equals(key, "seq")) {
      if (have_seq) return d.duplicate("seq");
      have_seq = true;
      if (!d.read_u64(out.seq, 2)) return false;
      continue;
    }
    // The value's start is saved before skipping, so `read_kind` can return to it once the kind is
    // known.
    entries.push(Entry{key, d.pos()});
    if (!d.skip(2)) return false;
  }
  // Only checked after the whole map has been read, so an error inside a later value is reported
  // first.
  if (!have_seq) return d.missing("seq");

  // Stays equal to `entries.size()` while no "type" key has been found; a second "type" is
  // refused.
  std::size_t tag_entry = entries.size();
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (!equals(entries[k].key, "type")) continue;
    if (tag_entry != entries.size()) return d.duplicate("type");
    tag_entry = k;
  }
  if (tag_entry == entries.size()) return d.missing("type");

  // The tag is read again from its saved position.
  d.seek(entries[tag_entry].value);
  Item tag;
  if (!d.head(tag, 2)) return false;
  std::size_t kind = 0;
  if (!tag_index(d, tag, kind)) return false;

  switch (kind) {
    case 0: return read_kind<0>(d, out.msg, entries, tag_entry);
    case 1: return read_kind<1>(d, out.msg, entries, tag_entry);
    case 2: return read_kind<2>(d, out.msg, entries, tag_entry);
    case 3: return read_kind<3>(d, out.msg, entries, tag_entry);
    case 4: return read_kind<4>(d, out.msg, entries, tag_entry);
    case 5: return read_kind<5>(d, out.msg, entries, tag_entry);
    // `tag_index` only yields values below 7, so the default case is 6.
    default: return read_kind<6>(d, out.msg, entries, tag_entry);
  }
}

}  // namespace

// Returns no error on success. On failure, `out` may already hold `seq` and part of a record.
std::optional<DecodeError> decode_l2_envelope(std::span<const std::uint8_t> bytes,
                                              L2Envelope& out) {
  Decoder d(bytes);
  if (decode_envelope(d, out)) return std::nullopt;
  return d.take_error();
}

#ifdef __cpp_lib_expected
std::expected<L2Envelope, DecodeError> L2Envelope::decode(std::span<const std::uint8_t> bytes) {
  L2Envelope out;
  if (auto err = decode_l2_envelope(bytes, out)) return std::unexpected(std::move(*err));
  return out;
}
#endif

}  // namespace orvanta
