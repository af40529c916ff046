#pragma once
// Declarative JSON readers: describe a record's fields once, read it as an
// object or as a positional array with the shared error texts.
//
//   struct Section { bool enabled = false; std::optional<std::string> name; uint16_t mtu = 1420; };
//
//   const json::Record<Section>& section_record() {
//     static const json::Record<Section> r("struct Section", {
//         json::field("enabled", &Section::enabled, json::boolean()).or_default(),
//         json::field("name", &Section::name, json::optional(json::string())).or_default(),
//         json::field("mtu", &Section::mtu, json::u16()),  // required
//     });
//     return r;
//   }
//   json::Result<Section> s = json::read(text, section_record());
//
// Object form: keys in any order; unknown keys are skipped with their value;
// a field given twice fails with "duplicate field `name`" (its first name);
// after the '}' the first absent required field, in field order, fails with
// "missing field `name`" and absent defaulted fields take their defaults.
// Array form: the values in field order; surplus ones fail with "trailing
// characters"; a short array fails with "invalid length N, expected <record>
// with M elements" unless the record lets absent trailing fields default.
// A record starts from T{}; or_default() leaves an absent field at that value.
// Records are read through a pointer: keep them alive (function statics).

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/parser.hpp"

namespace kavlo::json {

// ValueReader reads one value into `out`.
template <class T>
using ValueReader = std::function<Status(Parser&, T&)>;

inline ValueReader<std::string> string(std::string expected = "a string") {
  return [expected = std::move(expected)](Parser& p, std::string& out) -> Status {
    auto s = p.read_string(expected);
    if (!s) return std::move(s).error();
    out = std::move(*s);
    return {};
  };
}

// path_string is a string with the expected text of a file-system path.
inline ValueReader<std::string> path_string() { return string("path string"); }

inline ValueReader<bool> boolean() {
  return [](Parser& p, bool& out) -> Status {
    auto b = p.read_bool();
    if (!b) return std::move(b).error();
    out = *b;
    return {};
  };
}

// unsigned_int takes a non-negative integer that fits U.
template <class U>
ValueReader<U> unsigned_int(std::string expected) {
  return [expected = std::move(expected)](Parser& p, U& out) -> Status {
    auto v = p.read_unsigned(std::numeric_limits<U>::max(), expected);
    if (!v) return std::move(v).error();
    out = static_cast<U>(*v);
    return {};
  };
}
inline ValueReader<uint8_t> u8() { return unsigned_int<uint8_t>("u8"); }
inline ValueReader<uint16_t> u16() { return unsigned_int<uint16_t>("u16"); }
inline ValueReader<uint32_t> u32() { return unsigned_int<uint32_t>("u32"); }
inline ValueReader<uint64_t> u64() { return unsigned_int<uint64_t>("u64"); }
inline ValueReader<uint64_t> usize() { return unsigned_int<uint64_t>("usize"); }

// f64 takes any number.
inline ValueReader<double> f64() {
  return [](Parser& p, double& out) -> Status {
    auto v = p.read_f64();
    if (!v) return std::move(v).error();
    out = *v;
    return {};
  };
}

// optional reads null as absent, anything else through `inner`.
template <class T>
ValueReader<std::optional<T>> optional(ValueReader<T> inner) {
  return [inner = std::move(inner)](Parser& p, std::optional<T>& out) -> Status {
    auto null = p.take_null();
    if (!null) return std::move(null).error();
    if (*null) {
      out.reset();
      return {};
    }
    T value{};
    KAVLO_JSON_TRY(inner(p, value));
    out = std::move(value);
    return {};
  };
}

// list reads an array whose elements all go through `inner`.
template <class T>
ValueReader<std::vector<T>> list(ValueReader<T> inner, std::string expected = "a sequence") {
  return [inner = std::move(inner), expected = std::move(expected)](Parser& p, std::vector<T>& out) -> Status {
    KAVLO_JSON_TRY(p.begin_array(expected));
    out.clear();
    while (true) {
      auto more = p.next_element();
      if (!more) return std::move(more).error();
      if (!*more) break;
      T value{};
      KAVLO_JSON_TRY(inner(p, value));
      out.push_back(std::move(value));
    }
    return p.end_array();
  };
}

inline ValueReader<std::vector<std::string>> string_list() { return list(string()); }

// map reads an object with any keys as (key, value) pairs in file order;
// a repeated key is kept twice, so a caller that builds a map keeps the last.
template <class V>
ValueReader<std::vector<std::pair<std::string, V>>> map(ValueReader<V> inner) {
  return [inner = std::move(inner)](Parser& p, std::vector<std::pair<std::string, V>>& out) -> Status {
    KAVLO_JSON_TRY(p.begin_object("a map"));
    out.clear();
    while (true) {
      auto key = p.next_key();
      if (!key) return std::move(key).error();
      if (!*key) break;
      V value{};
      KAVLO_JSON_TRY(inner(p, value));
      out.emplace_back(std::move(**key), std::move(value));
    }
    return p.end_object();
  };
}

// bytes takes an array of integers 0..255, or a string whose bytes (after
// escapes) are the value.
inline ValueReader<std::vector<uint8_t>> bytes() {
  return [](Parser& p, std::vector<uint8_t>& out) -> Status {
    auto next = p.peek();
    if (!next) return std::move(next).error();
    if (*next == Parser::Next::Array) return list(u8(), "byte array")(p, out);
    auto s = p.read_string_bytes("byte array");
    if (!s) return std::move(s).error();
    out.assign(s->begin(), s->end());
    return {};
  };
}

// variant reads a name out of a fixed list: "Name" or {"Name": null}; any
// other name fails with "unknown variant `x`, expected one of `A`, `B`, ...".
template <class E>
ValueReader<E> variant(std::vector<std::pair<std::string_view, E>> names) {
  return [names = std::move(names)](Parser& p, E& out) -> Status {
    auto tag = p.begin_enum();
    if (!tag) return std::move(tag).error();
    const std::pair<std::string_view, E>* hit = nullptr;
    for (const auto& n : names) {
      if (n.first == tag->name) hit = &n;
    }
    if (hit == nullptr) {
      std::vector<std::string_view> list;
      for (const auto& n : names) list.push_back(n.first);
      return p.error(unknown_variant(tag->name, list));
    }
    if (tag->has_value) {
      KAVLO_JSON_TRY(p.read_null());
      KAVLO_JSON_TRY(p.end_enum());
    }
    out = hit->second;
    return {};
  };
}

// One field of a record, its member type erased.
template <class T>
struct Field {
  std::vector<std::string> names;              // names[0] is the one errors show
  std::function<Status(Parser&, T&)> read;
  std::function<void(T&)> fill;                // for an absent field; empty when required
};

// FieldDef builds a Field: field("name", &T::member, reader), then
// .alias(..) and one of .or_default(), .or_value(v), .or_else(fn).
template <class T, class M>
class FieldDef {
 public:
  FieldDef(std::string name, M T::*member, ValueReader<M> reader)
      : member_(member), reader_(std::move(reader)) {
    names_.push_back(std::move(name));
  }

  // alias accepts another name for the same field.
  FieldDef&& alias(std::string name) && {
    names_.push_back(std::move(name));
    return std::move(*this);
  }
  // or_default leaves an absent field as the record's T{} holds it.
  FieldDef&& or_default() && {
    fill_ = [](T&) {};
    return std::move(*this);
  }
  // or_value sets an absent field to `v`.
  FieldDef&& or_value(M v) && {
    fill_ = [member = member_, v = std::move(v)](T& out) { out.*member = v; };
    return std::move(*this);
  }
  // or_else sets an absent field to what `make` returns; it is called only then.
  FieldDef&& or_else(std::function<M()> make) && {
    fill_ = [member = member_, make = std::move(make)](T& out) { out.*member = make(); };
    return std::move(*this);
  }

  operator Field<T>() && {
    auto read = [member = member_, reader = std::move(reader_)](Parser& p, T& out) { return reader(p, out.*member); };
    return Field<T>{std::move(names_), std::move(read), std::move(fill_)};
  }

 private:
  std::vector<std::string> names_;
  M T::*member_;
  ValueReader<M> reader_;
  std::function<void(T&)> fill_;
};

template <class T, class M>
FieldDef<T, M> field(std::string name, M T::*member, ValueReader<M> reader) {
  return FieldDef<T, M>(std::move(name), member, std::move(reader));
}

// What a positional array shorter than the record means.
enum class ShortArray {
  Fails,     // "invalid length N, expected <record> with M elements"
  Defaults,  // the missing trailing fields are treated as absent keys
};

template <class T>
class Record {
 public:
  // `expected` names the record in type errors, e.g. "struct VirtualIp".
  Record(std::string expected, std::vector<Field<T>> fields, ShortArray short_array = ShortArray::Fails)
      : expected_(std::move(expected)), fields_(std::move(fields)), short_array_(short_array) {}

  const std::string& expected() const { return expected_; }

  // read fills `out` from an object or an array; `out` starts as the caller gives it.
  Status read(Parser& p, T& out) const {
    auto shape = p.begin_struct(expected_);
    if (!shape) return std::move(shape).error();
    return *shape == Parser::Shape::Object ? read_object(p, out) : read_array(p, out);
  }

  // reader reads into a fresh T{}.
  ValueReader<T> reader() const {
    return [this](Parser& p, T& out) {
      out = T{};
      return read(p, out);
    };
  }
  operator ValueReader<T>() const { return reader(); }

 private:
  Status read_object(Parser& p, T& out) const {
    std::vector<bool> seen(fields_.size(), false);
    while (true) {
      auto key = p.next_key();
      if (!key) return std::move(key).error();
      if (!*key) break;
      const size_t i = find(**key);
      if (i == fields_.size()) {
        KAVLO_JSON_TRY(p.skip());
        continue;
      }
      if (seen[i]) return p.error(duplicate_field(fields_[i].names[0]));
      seen[i] = true;
      KAVLO_JSON_TRY(fields_[i].read(p, out));
    }
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (seen[i]) continue;
      if (!fields_[i].fill) return p.peek_error(missing_field(fields_[i].names[0]));
    }
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (!seen[i]) fields_[i].fill(out);
    }
    return p.end_object();
  }

  Status read_array(Parser& p, T& out) const {
    for (size_t i = 0; i < fields_.size(); ++i) {
      auto more = p.next_element();
      if (!more) return std::move(more).error();
      if (*more) {
        KAVLO_JSON_TRY(fields_[i].read(p, out));
        continue;
      }
      for (size_t k = i; k < fields_.size(); ++k) {
        if (short_array_ == ShortArray::Fails || !fields_[k].fill) {
          const size_t n = fields_.size();
          return p.peek_error(invalid_length(i, expected_ + " with " + std::to_string(n) + (n == 1 ? " element" : " elements")));
        }
      }
      for (size_t k = i; k < fields_.size(); ++k) fields_[k].fill(out);
      break;
    }
    return p.end_array();
  }

  size_t find(std::string_view key) const {
    for (size_t i = 0; i < fields_.size(); ++i) {
      for (const auto& n : fields_[i].names) {
        if (n == key) return i;
      }
    }
    return fields_.size();
  }

  std::string expected_;
  std::vector<Field<T>> fields_;
  ShortArray short_array_;
};

// read parses a whole text as one value; only whitespace may follow it.
template <class T>
Result<T> read(std::string_view text, const ValueReader<T>& reader) {
  Parser p(text);
  T out{};
  KAVLO_JSON_TRY(reader(p, out));
  KAVLO_JSON_TRY(p.finish());
  return out;
}

template <class T>
Result<T> read(std::string_view text, const Record<T>& record) {
  return read<T>(text, record.reader());
}

}  // namespace kavlo::json
