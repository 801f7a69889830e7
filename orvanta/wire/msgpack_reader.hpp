#pragma once

// A MessagePack reader at the level of markers: a value's head tells its exact format (a uint 8
// and a uint 16 holding the same number are told apart), which a generic object model would
// lose, and a schema above it accepts or rejects a value by that format. Nothing is allocated
// but the texts it copies and the text of a failure.
//
// The reader is a template over where its failures go: ErrorText keeps the text of the first
// one, GiveUp keeps nothing, so a reader on it is a bare cursor that the compiler keeps in a
// register. Everything is in this header because a schema's readers are meant to inline it; the
// noinline parts are the rare forms, kept out of the hot loops on purpose.

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orvanta/utf8.hpp"

namespace orvanta::wire {

// Maps, arrays and extension values: the top-level map is level 1; level 1024 is refused.
inline constexpr int depth_limit = 1024;

enum class Fmt : std::uint8_t {
  PosFixint, Uint8, Uint16, Uint32, Uint64,
  NegFixint, Int8, Int16, Int32, Int64,
  Nil, Bool, Float32, Float64, Str, Bin, Array, Map, Ext, Reserved,
};

inline bool is_unsigned(Fmt f) { return f >= Fmt::PosFixint && f <= Fmt::Uint64; }
inline bool is_signed(Fmt f) { return f >= Fmt::NegFixint && f <= Fmt::Int64; }
inline bool is_text(Fmt f) { return f == Fmt::Str || f == Fmt::Bin; }
inline bool is_container(Fmt f) { return f == Fmt::Array || f == Fmt::Map || f == Fmt::Ext; }

// Equal bytes, for the short names and tags, without a call into memcmp: the two ends as
// overlapping words. `name` is a schema's constant (at most 16 bytes); `b` lies in the input.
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
[[gnu::noinline]] inline bool set_long_text(std::string& out, std::string_view b) {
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

// Cold: only a failure words a value. GCC cannot infer that for a function other files could
// call; compiled for speed it grows to 5 KB, and that growth costs the exact reader in
// decode.cpp the inlining of its record's reset.
[[gnu::cold, gnu::noinline]] inline std::string describe(const Item& it) {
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

// Where a reader's failures go. ErrorText keeps the text of the first one...
class ErrorText {
 public:
  std::string take_text() { return std::move(error_); }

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
  [[gnu::cold, gnu::noinline]] bool end_of_marker() {
    return fail("IO error while reading marker: unexpected end of file");
  }
  [[gnu::cold, gnu::noinline]] bool end_of_data() {
    return fail("IO error while reading data: unexpected end of file");
  }

 private:
  std::string error_;
};

// ...GiveUp just gives up (a reader that can run again with ErrorText says why), so it has no
// state at all and the cursor of a reader on it can live in a register.
struct GiveUp {
  static bool fail(std::string_view) { return false; }
  static bool invalid_type(const Item&, std::string_view) { return false; }
  static bool invalid_value(const Item&, std::string_view) { return false; }
  static bool end_of_marker() { return false; }
  static bool end_of_data() { return false; }
};

template <class Errors>
class Reader : public Errors {
 public:
  using Errors::fail, Errors::invalid_type, Errors::invalid_value, Errors::end_of_marker,
      Errors::end_of_data;

  Reader(std::span<const std::uint8_t> in) : p_(in.data()), end_(in.data() + in.size()) {}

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
    return on_copy([&](Reader& d) { return d.head_slow(it, level); });
  }

  // Skips what is left of a value whose head was read: the elements of an array or a map; the
  // loop is bounded by the bytes really present, whatever the count claims.
  bool skip_rest(const Item& it, int level) {
    if (it.fmt != Fmt::Array && it.fmt != Fmt::Map && it.fmt != Fmt::Reserved) return true;
    return on_copy([&](Reader& d) { return d.skip_elements(it, level); });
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

  // Runs `f` on a copy of the cursor and then takes its position: with a stateless sink the
  // parts out of line (here and in a schema's readers) work on the copy, so the cursor itself
  // never has to leave a register. With ErrorText the failures keep their text in the reader,
  // so it runs `f` on itself.
  template <class F>
  [[gnu::always_inline]] bool on_copy(F&& f) {
    if constexpr (std::is_empty_v<Errors>) {
      Reader sub = *this;
      const bool ok = f(sub);
      p_ = sub.p_;
      return ok;
    } else {
      return f(*this);
    }
  }

 private:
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

}  // namespace orvanta::wire
