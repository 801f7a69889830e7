#include "orvanta/l2_types.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvanta/utf8.hpp"
#include "orvanta/wire/decode.hpp"
#include "orvanta/wire/msgpack_reader.hpp"

// The relay schema over the marker reader (msgpack_reader.hpp): the relay format accepts or
// rejects a key or a tag by its exact format (a uint 8 tag index is fine, a uint 16 one is not).
//
// Two readers share the marker reader and the field tables below. The exact one validates and
// sets aside the whole map in one pass (nothing is allocated for a count the input only claims),
// then builds the record from the kept spans; the order of its checks decides which error a bad
// message reports. The fast one reads the common shape ("seq" and "type" before the fields) in a
// single pass and gives up at the first thing it does not like; then the exact reader runs from
// the start, so errors and their precedence are the exact reader's alone. The fast reader only
// succeeds where the exact one would, with the same record: same field readers, same entries in
// the same order.

namespace orvanta {
namespace {

using wire::Fmt, wire::Item, wire::is_text, wire::same;

// The unsigned formats a tag index or a field position may be written in.
bool is_index_form(Fmt f) { return f == Fmt::PosFixint || f == Fmt::Uint8 || f == Fmt::Uint64; }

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

// The schema's own failures, on top of the reader's: the exact reader words them...
class ExactErrors : public wire::ErrorText {
 public:
  [[gnu::cold, gnu::noinline]] bool duplicate(std::string_view field) {
    return fail("duplicate field `" + std::string(field) + "`");
  }
  [[gnu::cold, gnu::noinline]] bool missing(std::string_view field) {
    return fail("missing field `" + std::string(field) + "`");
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
};

// ...the fast one gives up on them too, and stays without state.
struct FastErrors : wire::GiveUp {
  static bool duplicate(std::string_view) { return false; }
  static bool missing(std::string_view) { return false; }
  static bool row_length(std::uint64_t) { return false; }
  static bool unknown_variant(std::string_view, std::span<const std::string_view>) {
    return false;
  }
};

using ExactReader = wire::Reader<ExactErrors>;
using FastReader = wire::Reader<FastErrors>;

// A list of rows, read out of line; declared here for the snapshot's field table.
template <class D>
bool rows_of(D& d, const Item& it, std::vector<SnapshotEntry>& out, int level);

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
      case 1: return rows_of(d, v, m.bids, lv);
      default: return rows_of(d, v, m.asks, lv);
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

template <class D>
[[gnu::noinline, gnu::flatten]] bool read_rows(D& d, const Item& it,
                                               std::vector<SnapshotEntry>& out, int level) {
  if (it.fmt != Fmt::Array) return d.invalid_type(it, "a sequence");
  // Room for no more rows than the bytes left could hold (a row takes at least 5), whatever the
  // count claims: the fast reader comes here before the message is validated.
  out.clear();
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(it.u, d.left() / 5)));
  for (std::uint64_t k = 0; k < it.u; ++k)
    if (!read_row(d, out.emplace_back(Fresh<SnapshotEntry>{}), level + 1)) return false;
  return true;
}

// The reader stands right after the list's head.
template <class D>
bool rows_of(D& d, const Item& it, std::vector<SnapshotEntry>& out, int level) {
  return d.on_copy([&](D& s) { return read_rows(s, it, out, level); });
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
bool read_kind(ExactReader& d, L2Message& msg, const Entries& entries,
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

bool decode_envelope(ExactReader& d, L2Envelope& out) {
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
bool take_seq(FastReader& d, const Item& val, L2Envelope& out, bool& have_seq) {
  if (have_seq || !d.u64_of(val, out.seq)) return false;
  have_seq = true;
  return true;
}

// The fast reader's fields: every entry after the tag, in one pass. Everything but the rare
// forms is inlined here, and `d` is a copy, so the cursor stays in a register throughout.
template <std::size_t I>
[[gnu::flatten]] bool read_fast_kind(FastReader d, L2Envelope& out, std::uint64_t entries,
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

[[gnu::flatten]] bool read_fast(FastReader& d, L2Envelope& out) {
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
  FastReader d(bytes);
  return read_fast(d, out);
}

std::optional<DecodeError> decode_exact(std::span<const std::uint8_t> bytes, L2Envelope& out) {
  ExactReader d(bytes);
  if (decode_envelope(d, out)) return std::nullopt;
  return DecodeError{d.take_text()};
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
