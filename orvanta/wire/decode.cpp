#include "orvanta/l2_types.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <limits>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orvanta/utf8.hpp"
#include "orvanta/wire/decode.hpp"

// A MessagePack reader at the level of markers: the relay format accepts or rejects a key or a
// tag by its exact format (a uint 8 tag index is fine, a uint 16 one is not), which a generic
// object model would lose.
//
// Two readers share the primitives below. The exact one validates and sets aside the whole map
// in one pass (nothing is allocated for a count the input only claims), then builds the record
// from the kept spans; the order of its checks decides which error a bad message reports. The
// fast one reads the common shape ("seq" and "type" before the fields) in a single pass and
// gives up at the first thing it does not like; then the exact reader runs from the start, so
// errors and their precedence are the exact reader's alone. The fast reader only succeeds where
// the exact one would, with the same record: same field readers, same entries in the same order.

namespace orvanta {
namespace {

// Maps, arrays and extension values: the top-level map is level 1; level 1024 is refused.
constexpr int depth_limit = 1024;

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

// Equal bytes, for the short names and tags, without a call into memcmp: the two ends as
// overlapping words. `name` is one of ours (at most 16 bytes); `b` lies in the input.
inline bool same(std::string_view b, std::string_view name) {
  const std::size_t n = name.size();
  if (b.size() != n) return false;
  auto word = [](const char* p, auto w) {
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  if (n >= 8)
    return word(b.data(), std::uint64_t{}) == word(name.data(), std::uint64_t{}) &&
           word(b.data() + n - 8, std::uint64_t{}) == word(name.data() + n - 8, std::uint64_t{});
  if (n >= 4)
    return word(b.data(), std::uint32_t{}) == word(name.data(), std::uint32_t{}) &&
           word(b.data() + n - 4, std::uint32_t{}) == word(name.data() + n - 4, std::uint32_t{});
  for (std::size_t k = 0; k < n; ++k)
    if (b[k] != name[k]) return false;
  return true;
}

// Out of line: a text above 16 bytes or with a byte above 0x7f is rare.
[[gnu::noinline]] bool set_long_text(std::string& out, std::string_view b) {
  if (!utf8::valid(b)) return false;
  out.assign(b.data(), b.size());
  return true;
}

// Sets `out` to `b` if `b` is well-formed UTF-8. Texts of up to 16 bytes (nearly all the relay
// sends) are checked for ASCII and copied through registers, without a call; the rest, and
// any text with a byte above 0x7f, take the full check and a plain assign.
inline bool set_text(std::string& out, std::string_view b) {
  const char* s = b.data();
  const std::size_t n = b.size();
  constexpr std::uint64_t high = 0x8080808080808080ull;
  auto put = [&out, n](auto first, auto last) {
    out.resize_and_overwrite(n, [&](char* d, std::size_t) {
      std::memcpy(d, &first, sizeof first);
      std::memcpy(d + n - sizeof last, &last, sizeof last);
      return n;
    });
    return true;
  };
  if (n >= 8 && n <= 16) {
    std::uint64_t first, last;
    std::memcpy(&first, s, 8);
    std::memcpy(&last, s + n - 8, 8);
    if (((first | last) & high) == 0) return put(first, last);
  } else if (n >= 4 && n < 8) {
    std::uint32_t first, last;
    std::memcpy(&first, s, 4);
    std::memcpy(&last, s + n - 4, 4);
    if (((first | last) & static_cast<std::uint32_t>(high)) == 0) return put(first, last);
  } else if (n < 4) {
    if (n == 0) {
      out.clear();
      return true;
    }
    // bytes 0, n/2 and n-1 are all of them for n of 1 to 3
    const char a = s[0], m = s[n / 2], z = s[n - 1];
    if (((a | m | z) & 0x80) == 0) {
      out.resize_and_overwrite(n, [&](char* d, std::size_t) {
        d[0] = a;
        d[n / 2] = m;
        d[n - 1] = z;
        return n;
      });
      return true;
    }
  }
  return set_long_text(out, b);
}

// Converts to a default-initialised T, which a constructor call elides into its place: records
// are built from their members' initialisers without first clearing their bytes, as
// value-initialising them (emplace()) would.
template <class T>
struct Fresh {
  operator T() const {
    T t;
    return t;
  }
};

// One value's head: scalars complete, str/bin/ext with their bytes, array/map with their count.
// `u` holds an unsigned value, a signed one's bits, a float's bits, a bool, or a count/length.
struct Item {
  const std::uint8_t* data;  // str, bin, ext
  std::uint64_t u;
  Fmt fmt;

  std::int64_t i() const { return static_cast<std::int64_t>(u); }
  double f() const { return std::bit_cast<double>(u); }
  std::string_view bytes() const {
    return {reinterpret_cast<const char*>(data), static_cast<std::size_t>(u)};
  }
};

std::string describe(const Item& it) {
  char buf[32];
  switch (it.fmt) {
    case Fmt::PosFixint: case Fmt::Uint8: case Fmt::Uint16: case Fmt::Uint32: case Fmt::Uint64: {
      auto r = std::to_chars(buf, buf + sizeof buf, it.u);
      return "integer `" + std::string(buf, r.ptr) + "`";
    }
    case Fmt::NegFixint: case Fmt::Int8: case Fmt::Int16: case Fmt::Int32: case Fmt::Int64: {
      auto r = std::to_chars(buf, buf + sizeof buf, it.i());
      return "integer `" + std::string(buf, r.ptr) + "`";
    }
    case Fmt::Float32: case Fmt::Float64: {
      auto r = std::to_chars(buf, buf + sizeof buf, it.f());
      return "floating point `" + std::string(buf, r.ptr) + "`";
    }
    case Fmt::Nil: return "unit value";
    case Fmt::Bool: return it.u ? "boolean `true`" : "boolean `false`";
    case Fmt::Str: return "string";
    case Fmt::Bin: return "byte array";
    case Fmt::Array: return "sequence";
    case Fmt::Map: return "map";
    case Fmt::Ext: return "extension value";
    case Fmt::Reserved: return "reserved marker 0xc1";
  }
  return "value";
}

// Where a reader's failures go. The exact reader keeps the text of the first one...
class ErrorText {
 public:
  DecodeError take_error() { return DecodeError{std::move(error_)}; }

  [[gnu::cold, gnu::noinline]] bool fail(std::string_view text) {
    error_ = text;
    return false;
  }
  [[gnu::cold, gnu::noinline]] bool invalid_type(const Item& it, std::string_view expected) {
    return fail("invalid type: " + describe(it) + ", expected " + std::string(expected));
  }
  [[gnu::cold, gnu::noinline]] bool invalid_value(const Item& it, std::string_view expected) {
    return fail("invalid value: " + describe(it) + ", expected " + std::string(expected));
  }
  [[gnu::cold, gnu::noinline]] bool duplicate(std::string_view field) {
    return fail("duplicate field `" + std::string(field) + "`");
  }
  [[gnu::cold, gnu::noinline]] bool missing(std::string_view field) {
    return fail("missing field `" + std::string(field) + "`");
  }
  [[gnu::cold, gnu::noinline]] bool end_of_marker() {
    return fail("IO error while reading marker: unexpected end of file");
  }
  [[gnu::cold, gnu::noinline]] bool end_of_data() {
    return fail("IO error while reading data: unexpected end of file");
  }
  [[gnu::cold, gnu::noinline]] bool row_length(std::uint64_t n) {
    const std::string head = "invalid length " + std::to_string(n);
    return fail(n < 4 ? head + ", expected struct SnapshotEntry with 5 elements"
                      : head + ", expected 5 elements in sequence");
  }
  [[gnu::cold, gnu::noinline]] bool unknown_variant(std::string_view tag,
                                                    std::span<const std::string_view> tags) {
    std::string expected = "one of ";
    for (std::size_t k = 0; k < tags.size(); ++k) {
      if (k) expected += ", ";
      expected.append("`").append(tags[k]).append("`");
    }
    return fail("unknown variant `" + utf8::lossy(tag) + "`, expected " + expected);
  }

 private:
  std::string error_;
};

// ...the fast one just gives up (the exact one will say why), so it has no state at all and its
// cursor can live in a register.
struct GiveUp {
  static bool fail(std::string_view) { return false; }
  static bool invalid_type(const Item&, std::string_view) { return false; }
  static bool invalid_value(const Item&, std::string_view) { return false; }
  static bool duplicate(std::string_view) { return false; }
  static bool missing(std::string_view) { return false; }
  static bool end_of_marker() { return false; }
  static bool end_of_data() { return false; }
  static bool row_length(std::uint64_t) { return false; }
  static bool unknown_variant(std::string_view, std::span<const std::string_view>) {
    return false;
  }
};

template <class Errors>
class Decoder : public Errors {
 public:
  using Errors::fail, Errors::invalid_type, Errors::invalid_value, Errors::end_of_marker,
      Errors::end_of_data;

  Decoder(std::span<const std::uint8_t> in) : p_(in.data()), end_(in.data() + in.size()) {}

  const std::uint8_t* pos() const { return p_; }
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  void seek(const std::uint8_t* p) { p_ = p; }

  // Reads one value's head. `level` is the nesting level a container here would have.
  bool head(Item& it, int level) {
    if (p_ == end_) return end_of_marker();
    const std::uint8_t m = *p_;
    // The forms the relay writes most, inline.
    if (m <= 0x7f) {
      ++p_;
      it.fmt = Fmt::PosFixint;
      it.u = m;
      return true;
    }
    if (m >= 0xa0 && m <= 0xbf) {
      ++p_;
      return blob(it, Fmt::Str, m & 0x1f);
    }
    if (m <= 0x8f && level < depth_limit) {  // fixmap
      ++p_;
      return set(it, Fmt::Map, m & 0x0f);
    }
    // float 64 (every price) and uint 8/16/32 (sequence numbers, sizes), when complete
    if (m == 0xcb && end_ - p_ >= 9) return fixed<std::uint64_t>(it, Fmt::Float64);
    if (m == 0xce && end_ - p_ >= 5) return fixed<std::uint32_t>(it, Fmt::Uint32);
    if (m == 0xcd && end_ - p_ >= 3) return fixed<std::uint16_t>(it, Fmt::Uint16);
    if (m == 0xcc && end_ - p_ >= 2) return fixed<std::uint8_t>(it, Fmt::Uint8);
    return on_copy([&](Decoder& d) { return d.head_slow(it, level); });
  }

  // Skips what is left of a value whose head was read: the elements of an array or a map; the
  // loop is bounded by the bytes really present, whatever the count claims.
  bool skip_rest(const Item& it, int level) {
    if (it.fmt != Fmt::Array && it.fmt != Fmt::Map && it.fmt != Fmt::Reserved) return true;
    return on_copy([&](Decoder& d) { return d.skip_elements(it, level); });
  }
  [[gnu::noinline]] bool skip_elements(const Item& it, int level) {
    if (it.fmt == Fmt::Array) {
      for (std::uint64_t k = 0; k < it.u; ++k)
        if (!skip(level + 1)) return false;
    } else if (it.fmt == Fmt::Map) {
      for (std::uint64_t k = 0; k < it.u; ++k)
        if (!skip(level + 1) || !skip(level + 1)) return false;
    } else if (it.fmt == Fmt::Reserved) {
      return invalid_type(it, "any value");
    }
    return true;
  }
  bool skip(int level) {
    Item it;
    return head(it, level) && skip_rest(it, level);
  }

  bool u64_of(const Item& it, std::uint64_t& out) {
    if (is_unsigned(it.fmt)) {
      out = it.u;
      return true;
    }
    if (is_signed(it.fmt)) {
      if (it.i() < 0) return invalid_value(it, "u64");
      out = it.u;
      return true;
    }
    return invalid_type(it, "u64");
  }

  template <class T>
  bool int_of(const Item& it, T& out, std::string_view expected) {
    if (is_unsigned(it.fmt)) {
      if (it.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return invalid_value(it, expected);
      out = static_cast<T>(it.u);
      return true;
    }
    if (is_signed(it.fmt)) {
      if (it.i() < std::numeric_limits<T>::min() || it.i() > std::numeric_limits<T>::max())
        return invalid_value(it, expected);
      out = static_cast<T>(it.i());
      return true;
    }
    return invalid_type(it, expected);
  }
  bool i32_of(const Item& it, std::int32_t& out) { return int_of(it, out, "i32"); }
  bool i64_of(const Item& it, std::int64_t& out) { return int_of(it, out, "i64"); }

  bool f64_of(const Item& it, double& out) {
    if (it.fmt == Fmt::Float32 || it.fmt == Fmt::Float64)
      out = it.f();
    else if (is_unsigned(it.fmt))
      out = static_cast<double>(it.u);
    else if (is_signed(it.fmt))
      out = static_cast<double>(it.i());
    else
      return invalid_type(it, "f64");
    return true;
  }

  bool text_of(const Item& it, std::string& out) {
    if (!is_text(it.fmt)) return invalid_type(it, "a string");
    if (!set_text(out, it.bytes())) return invalid_value(it, "a string");
    return true;
  }
  bool opt_text_of(const Item& it, std::optional<std::string>& out) {
    if (it.fmt == Fmt::Nil) {
      out.reset();
      return true;
    }
    return text_of(it, out.emplace());
  }

  // The decoder stands right after the list's head.
  bool rows_of(const Item& it, std::vector<SnapshotEntry>& out, int level) {
    return on_copy([&](Decoder& d) { return d.read_rows(it, out, level); });
  }

 private:
  // Runs `f` on a copy of the fast reader's cursor and then takes its position: the parts out
  // of line work on the copy, so the cursor itself never has to leave a register. The exact
  // reader's failures keep their text in the decoder, so it runs `f` on itself.
  template <class F>
  [[gnu::always_inline]] bool on_copy(F&& f) {
    if constexpr (std::is_empty_v<Errors>) {
      Decoder sub = *this;
      const bool ok = f(sub);
      p_ = sub.p_;
      return ok;
    } else {
      return f(*this);
    }
  }

  [[gnu::noinline, gnu::flatten]] bool read_rows(const Item& it, std::vector<SnapshotEntry>& out,
                                                 int level);

  [[gnu::noinline]] bool head_slow(Item& it, int level) {
    const std::uint8_t m = *p_++;
    if (m >= 0xe0) return set(it, Fmt::NegFixint, static_cast<std::uint64_t>(static_cast<std::int8_t>(m)));
    if (m <= 0x8f) return container(it, Fmt::Map, m & 0x0f, level);
    if (m <= 0x9f) return container(it, Fmt::Array, m & 0x0f, level);
    std::uint64_t n = 0;
    switch (m) {
      case 0xc0: return set(it, Fmt::Nil, 0);
      case 0xc1: return set(it, Fmt::Reserved, 0);
      case 0xc2: return set(it, Fmt::Bool, 0);
      case 0xc3: return set(it, Fmt::Bool, 1);
      case 0xc4: return be(n, 1) && blob(it, Fmt::Bin, n);
      case 0xc5: return be(n, 2) && blob(it, Fmt::Bin, n);
      case 0xc6: return be(n, 4) && blob(it, Fmt::Bin, n);
      case 0xc7: return ext(it, 1, 0, level);
      case 0xc8: return ext(it, 2, 0, level);
      case 0xc9: return ext(it, 4, 0, level);
      case 0xca: {
        if (!be(n, 4)) return false;
        const double v = std::bit_cast<float>(static_cast<std::uint32_t>(n));
        return set(it, Fmt::Float32, std::bit_cast<std::uint64_t>(v));
      }
      case 0xcb: return be(n, 8) && set(it, Fmt::Float64, n);
      case 0xcc: return be(n, 1) && set(it, Fmt::Uint8, n);
      case 0xcd: return be(n, 2) && set(it, Fmt::Uint16, n);
      case 0xce: return be(n, 4) && set(it, Fmt::Uint32, n);
      case 0xcf: return be(n, 8) && set(it, Fmt::Uint64, n);
      case 0xd0: return be(n, 1) && set_signed(it, Fmt::Int8, static_cast<std::int8_t>(n));
      case 0xd1: return be(n, 2) && set_signed(it, Fmt::Int16, static_cast<std::int16_t>(n));
      case 0xd2: return be(n, 4) && set_signed(it, Fmt::Int32, static_cast<std::int32_t>(n));
      case 0xd3: return be(n, 8) && set(it, Fmt::Int64, n);
      case 0xd4: return ext(it, 0, 1, level);
      case 0xd5: return ext(it, 0, 2, level);
      case 0xd6: return ext(it, 0, 4, level);
      case 0xd7: return ext(it, 0, 8, level);
      case 0xd8: return ext(it, 0, 16, level);
      case 0xd9: return be(n, 1) && blob(it, Fmt::Str, n);
      case 0xda: return be(n, 2) && blob(it, Fmt::Str, n);
      case 0xdb: return be(n, 4) && blob(it, Fmt::Str, n);
      case 0xdc: return depth_ok(level) && be(n, 2) && container(it, Fmt::Array, n, level);
      case 0xdd: return depth_ok(level) && be(n, 4) && container(it, Fmt::Array, n, level);
      case 0xde: return depth_ok(level) && be(n, 2) && container(it, Fmt::Map, n, level);
      case 0xdf: return depth_ok(level) && be(n, 4) && container(it, Fmt::Map, n, level);
    }
    return fail("invalid marker");  // unreachable: every byte is a marker
  }

  // A big-endian unsigned value after the marker; the caller checked that it is all there.
  template <class U>
  bool fixed(Item& it, Fmt f) {
    it.fmt = f;
    it.u = load_be<U>(p_ + 1);
    p_ += 1 + sizeof(U);
    return true;
  }
  static bool set(Item& it, Fmt f, std::uint64_t v) {
    it.fmt = f;
    it.u = v;
    return true;
  }
  static bool set_signed(Item& it, Fmt f, std::int64_t v) {
    return set(it, f, static_cast<std::uint64_t>(v));
  }
  template <class U>
  static U load_be(const std::uint8_t* p) {
    U v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (sizeof(U) > 1 && std::endian::native == std::endian::little) v = std::byteswap(v);
    return v;
  }
  bool be(std::uint64_t& out, int n) {
    if (end_ - p_ < n) return end_of_data();
    switch (n) {
      case 1: out = *p_; break;
      case 2: out = load_be<std::uint16_t>(p_); break;
      case 4: out = load_be<std::uint32_t>(p_); break;
      default: out = load_be<std::uint64_t>(p_); break;
    }
    p_ += n;
    return true;
  }
  bool blob(Item& it, Fmt f, std::uint64_t n) {
    if (static_cast<std::uint64_t>(end_ - p_) < n) return end_of_data();
    it.fmt = f;
    it.u = n;
    it.data = p_;
    p_ += n;
    return true;
  }
  bool depth_ok(int level) { return level < depth_limit || fail("depth limit exceeded"); }
  bool container(Item& it, Fmt f, std::uint64_t n, int level) {
    return depth_ok(level) && set(it, f, n);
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
};

// Field tables: names in declaration order (a field's position is its index), the required
// ones as a bit mask, and the reader of each.
template <class T>
struct Fields;

template <>
struct Fields<l2::Depth> {
  static constexpr std::array<std::string_view, 7> names{
      "symbol", "position", "operation", "side", "price", "size", "exchange"};
  static constexpr std::uint32_t required = 0b0111111;
  template <class D>
  static bool read(D& d, l2::Depth& m, std::size_t i, const Item& v, int) {
    switch (i) {
      case 0: return d.text_of(v, m.symbol);
      case 1: return d.i32_of(v, m.position);
      case 2: return d.i32_of(v, m.operation);
      case 3: return d.text_of(v, m.side);
      case 4: return d.f64_of(v, m.price);
      case 5: return d.i64_of(v, m.size);
      default: return d.text_of(v, m.exchange);
    }
  }
};

template <>
struct Fields<l2::Trade> {
  static constexpr std::array<std::string_view, 5> names{"symbol", "time", "price", "size",
                                                         "exchange"};
  static constexpr std::uint32_t required = 0b01111;
  template <class D>
  static bool read(D& d, l2::Trade& m, std::size_t i, const Item& v, int) {
    switch (i) {
      case 0: return d.text_of(v, m.symbol);
      case 1: return d.text_of(v, m.time);
      case 2: return d.f64_of(v, m.price);
      case 3: return d.i64_of(v, m.size);
      default: return d.text_of(v, m.exchange);
    }
  }
};

template <>
struct Fields<l2::RtVolume> {
  static constexpr std::array<std::string_view, 3> names{"symbol", "total_volume", "vwap"};
  static constexpr std::uint32_t required = 0b111;
  template <class D>
  static bool read(D& d, l2::RtVolume& m, std::size_t i, const Item& v, int) {
    switch (i) {
      case 0: return d.text_of(v, m.symbol);
      case 1: return d.f64_of(v, m.total_volume);
      default: return d.f64_of(v, m.vwap);
    }
  }
};

template <>
struct Fields<l2::ContractInfo> {
  static constexpr std::array<std::string_view, 4> names{"symbol", "long_name", "industry",
                                                         "category"};
  static constexpr std::uint32_t required = 0b1111;
  template <class D>
  static bool read(D& d, l2::ContractInfo& m, std::size_t i, const Item& v, int) {
    switch (i) {
      case 0: return d.text_of(v, m.symbol);
      case 1: return d.text_of(v, m.long_name);
      case 2: return d.text_of(v, m.industry);
      default: return d.text_of(v, m.category);
    }
  }
};

template <>
struct Fields<l2::Snapshot> {
  static constexpr std::array<std::string_view, 3> names{"symbol", "bids", "asks"};
  static constexpr std::uint32_t required = 0b111;
  template <class D>
  static bool read(D& d, l2::Snapshot& m, std::size_t i, const Item& v, int lv) {
    switch (i) {
      case 0: return d.text_of(v, m.symbol);
      case 1: return d.rows_of(v, m.bids, lv);
      default: return d.rows_of(v, m.asks, lv);
    }
  }
};

template <>
struct Fields<l2::DepthStatus> {
  static constexpr std::array<std::string_view, 2> names{"symbol", "message"};
  static constexpr std::uint32_t required = 0b11;
  template <class D>
  static bool read(D& d, l2::DepthStatus& m, std::size_t i, const Item& v, int) {
    return i == 0 ? d.text_of(v, m.symbol) : d.text_of(v, m.message);
  }
};

template <>
struct Fields<l2::Luld> {
  static constexpr std::array<std::string_view, 4> names{"symbol", "limit_up", "limit_down",
                                                         "indicator"};
  static constexpr std::uint32_t required = 0b0111;
  template <class D>
  static bool read(D& d, l2::Luld& m, std::size_t i, const Item& v, int) {
    switch (i) {
      case 0: return d.text_of(v, m.symbol);
      case 1: return d.f64_of(v, m.limit_up);
      case 2: return d.f64_of(v, m.limit_down);
      default: return d.opt_text_of(v, m.indicator);
    }
  }
};

template <>
struct Fields<SnapshotEntry> {
  static constexpr std::array<std::string_view, 5> names{"position", "side", "price", "size",
                                                         "exchange"};
  static constexpr std::uint32_t required = 0b01111;
  template <class D>
  static bool read(D& d, SnapshotEntry& m, std::size_t i, const Item& v, int) {
    switch (i) {
      case 0: return d.i32_of(v, m.position);
      case 1: return d.text_of(v, m.side);
      case 2: return d.f64_of(v, m.price);
      case 3: return d.i64_of(v, m.size);
      default: return d.text_of(v, m.exchange);
    }
  }
};

// The index of `b` among `names`, or names.size(); unrolled, so every comparison is against
// a constant of known length.
template <const auto& names, std::size_t... K>
std::size_t index_of(std::string_view b, std::index_sequence<K...>) {
  std::size_t r = names.size();
  (void)((same(b, names[K]) ? (r = K, true) : false) || ...);
  return r;
}
template <const auto& names>
std::size_t index_of(std::string_view b) {
  return index_of<names>(b, std::make_index_sequence<names.size()>{});
}

// One entry of a struct map: `key`, and `val` whose head the decoder has just read. `in_place`:
// the decoder walks the map itself, so a skipped value's elements are stepped over here.
template <class T, class D>
bool struct_entry(D& d, T& out, const Item& key, const Item& val, std::uint32_t& seen,
                  int level, bool in_place) {
  constexpr auto& names = Fields<T>::names;
  std::size_t idx = names.size();
  if (is_text(key.fmt)) {
    idx = index_of<names>(key.bytes());
  } else if (is_index_form(key.fmt)) {
    if (key.u < names.size()) idx = static_cast<std::size_t>(key.u);
  } else {
    return d.invalid_type(key, "field identifier");
  }
  if (idx == names.size()) return !in_place || d.skip_rest(val, level);
  if (seen & (1u << idx)) return d.duplicate(names[idx]);
  seen |= 1u << idx;
  return Fields<T>::read(d, out, idx, val, level);
}

template <class T, class D>
bool check_missing(D& d, std::uint32_t seen) {
  const std::uint32_t absent = Fields<T>::required & ~seen;
  if (absent == 0) return true;
  return d.missing(Fields<T>::names[std::countr_zero(absent)]);
}

template <class D>
bool read_row(D& d, SnapshotEntry& row, int level) {
  Item it;
  if (!d.head(it, level)) return false;
  if (it.fmt == Fmt::Map) {
    std::uint32_t seen = 0;
    for (std::uint64_t k = 0; k < it.u; ++k) {
      Item key, val;
      if (!d.head(key, level + 1) || !d.head(val, level + 1)) return false;
      if (!struct_entry(d, row, key, val, seen, level + 1, true)) return false;
    }
    return check_missing<SnapshotEntry>(d, seen);
  }
  if (it.fmt == Fmt::Array) {
    const std::uint64_t n = it.u;
    const std::size_t given = n < 5 ? static_cast<std::size_t>(n) : 5;
    for (std::size_t k = 0; k < given; ++k) {
      Item val;
      if (!d.head(val, level + 1)) return false;
      if (!Fields<SnapshotEntry>::read(d, row, k, val, level + 1)) return false;
    }
    if (n < 4 || n > 5) return d.row_length(n);
    return true;
  }
  return d.invalid_type(it, "struct SnapshotEntry");
}

template <class Errors>
bool Decoder<Errors>::read_rows(const Item& it, std::vector<SnapshotEntry>& out, int level) {
  if (it.fmt != Fmt::Array) return invalid_type(it, "a sequence");
  // Room for no more rows than the bytes left could hold (a row takes at least 5), whatever the
  // count claims: the fast reader comes here before the message is validated.
  out.clear();
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(it.u, left() / 5)));
  for (std::uint64_t k = 0; k < it.u; ++k)
    if (!read_row(*this, out.emplace_back(Fresh<SnapshotEntry>{}), level + 1)) return false;
  return true;
}

// One set-aside entry of the envelope map: its key, its value's head, and where the value's
// elements start.
struct Entry {
  Item key;
  Item val;
  const std::uint8_t* rest;
};

// Entries in map order; a few inline (left uninitialised), more on the heap as they are read.
class Entries {
 public:
  Entries() {}
  // A new last entry, filled in place (copying it in stalls on the fresh stores).
  Entry& add() {
    return n_++ < inline_size ? inline_[n_ - 1] : spill_.emplace_back();
  }
  void drop_last() {
    if (--n_ >= inline_size) spill_.pop_back();
  }
  std::size_t size() const { return n_; }
  const Entry& operator[](std::size_t i) const {
    return i < inline_size ? inline_[i] : spill_[i - inline_size];
  }

 private:
  static constexpr std::size_t inline_size = 16;
  Entry inline_[inline_size];
  std::vector<Entry> spill_;
  std::size_t n_ = 0;
};

constexpr std::array<std::string_view, 7> tags{
    "depth", "trade", "rt_volume", "contract_info", "snapshot", "depth_status", "luld"};

// f(std::integral_constant<std::size_t, kind>{}) for a tag index below 7.
template <class F, std::size_t... K>
bool with_kind(std::size_t kind, F&& f, std::index_sequence<K...>) {
  bool ok = false;
  (void)((kind == K ? (ok = f(std::integral_constant<std::size_t, K>{}), true) : false) || ...);
  return ok;
}
template <class F>
bool with_kind(std::size_t kind, F&& f) {
  return with_kind(kind, f, std::make_index_sequence<std::variant_size_v<L2Message::Kind>>{});
}

template <class D>
bool tag_index(D& d, const Item& tag, std::size_t& out) {
  if (is_text(tag.fmt)) {
    const auto b = tag.bytes();
    out = index_of<tags>(b);
    if (out < tags.size()) return true;
    return d.unknown_variant(b, tags);
  }
  if (is_index_form(tag.fmt)) {
    if (tag.u >= tags.size()) return d.invalid_value(tag, "variant index 0 <= i < 7");
    out = static_cast<std::size_t>(tag.u);
    return true;
  }
  return d.invalid_type(tag, "variant identifier");
}

template <std::size_t I>
bool read_kind(Decoder<ErrorText>& d, L2Message& msg, const Entries& entries,
               std::size_t tag_entry) {
  using T = std::variant_alternative_t<I, L2Message::Kind>;
  auto& m = msg.kind.emplace<I>(Fresh<T>{});
  std::uint32_t seen = 0;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (k == tag_entry) continue;
    d.seek(entries[k].rest);
    if (!struct_entry(d, m, entries[k].key, entries[k].val, seen, 2, false)) return false;
  }
  return check_missing<T>(d, seen);
}

bool equals(const Item& key, std::string_view name) {
  return is_text(key.fmt) && same(key.bytes(), name);
}

bool decode_envelope(Decoder<ErrorText>& d, L2Envelope& out) {
  Item top;
  if (!d.head(top, 1)) return false;
  if (top.fmt != Fmt::Map) return d.invalid_type(top, "struct L2Envelope");

  bool have_seq = false;
  Entries entries;
  for (std::uint64_t k = 0; k < top.u; ++k) {
    Entry& e = entries.add();
    if (!d.head(e.key, 2)) return false;
    if (e.key.fmt == Fmt::Reserved || is_container(e.key.fmt)) return d.invalid_type(e.key, "a key");
    if (!d.head(e.val, 2)) return false;
    if (equals(e.key, "seq")) {
      if (have_seq) return d.duplicate("seq");
      have_seq = true;
      if (!d.u64_of(e.val, out.seq)) return false;
      entries.drop_last();
      continue;
    }
    e.rest = d.pos();
    if (!d.skip_rest(e.val, 2)) return false;
  }
  if (!have_seq) return d.missing("seq");

  std::size_t tag_entry = entries.size();
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (!equals(entries[k].key, "type")) continue;
    if (tag_entry != entries.size()) return d.duplicate("type");
    tag_entry = k;
  }
  if (tag_entry == entries.size()) return d.missing("type");

  std::size_t kind = 0;
  if (!tag_index(d, entries[tag_entry].val, kind)) return false;

  return with_kind(kind, [&](auto k) { return read_kind<k>(d, out.msg, entries, tag_entry); });
}

// "seq" met by the fast reader: once, as a u64.
bool take_seq(Decoder<GiveUp>& d, const Item& val, L2Envelope& out, bool& have_seq) {
  if (have_seq || !d.u64_of(val, out.seq)) return false;
  have_seq = true;
  return true;
}

// The fast reader's fields: every entry after the tag, in one pass. Everything but the rare
// forms is inlined here, and `d` is a copy, so the cursor stays in a register throughout.
template <std::size_t I>
[[gnu::flatten]] bool read_fast_kind(Decoder<GiveUp> d, L2Envelope& out, std::uint64_t entries,
                                     bool have_seq) {
  using T = std::variant_alternative_t<I, L2Message::Kind>;
  auto& m = out.msg.kind.emplace<I>(Fresh<T>{});
  std::uint32_t seen = 0;
  for (; entries; --entries) {
    Item key, val;
    if (!d.head(key, 2) || !d.head(val, 2)) return false;
    if (equals(key, "seq")) {
      if (!take_seq(d, val, out, have_seq)) return false;
      continue;
    }
    if (equals(key, "type")) return false;
    if (!struct_entry(d, m, key, val, seen, 2, true)) return false;
  }
  return have_seq && (Fields<T>::required & ~seen) == 0;
}

[[gnu::flatten]] bool read_fast(Decoder<GiveUp>& d, L2Envelope& out) {
  Item top;
  if (!d.head(top, 1) || top.fmt != Fmt::Map) return false;
  bool have_seq = false;
  for (std::uint64_t k = 0; k < top.u; ++k) {
    Item key, val;
    if (!d.head(key, 2) || !d.head(val, 2)) return false;
    if (equals(key, "seq")) {
      if (!take_seq(d, val, out, have_seq)) return false;
      continue;
    }
    std::size_t kind = 0;
    // A field before the tag is left to the exact reader.
    if (!equals(key, "type") || !tag_index(d, val, kind)) return false;
    const std::uint64_t rest = top.u - k - 1;
    return with_kind(kind, [&](auto k) { return read_fast_kind<k>(d, out, rest, have_seq); });
  }
  return false;
}

}  // namespace

namespace l2_detail {

bool decode_fast(std::span<const std::uint8_t> bytes, L2Envelope& out) {
  Decoder<GiveUp> d(bytes);
  return read_fast(d, out);
}

std::optional<DecodeError> decode_exact(std::span<const std::uint8_t> bytes, L2Envelope& out) {
  Decoder<ErrorText> d(bytes);
  if (decode_envelope(d, out)) return std::nullopt;
  return d.take_error();
}

}  // namespace l2_detail

std::optional<DecodeError> decode_l2_envelope(std::span<const std::uint8_t> bytes,
                                              L2Envelope& out) {
  if (l2_detail::decode_fast(bytes, out)) return std::nullopt;
  return l2_detail::decode_exact(bytes, out);
}

#ifdef __cpp_lib_expected
std::expected<L2Envelope, DecodeError> L2Envelope::decode(std::span<const std::uint8_t> bytes) {
  std::expected<L2Envelope, DecodeError> r;  // built in place
  if (auto err = decode_l2_envelope(bytes, *r)) r = std::unexpected(std::move(*err));
  return r;
}
#endif

}  // namespace orvanta
