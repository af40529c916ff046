#pragma once
// Internal: one description of a section's keys, read from a TOML node or a
// JSON parser with the same names, defaults and error texts.

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/config/toml.hpp"

#include "core/expected.hpp"
#include "core/json/read.hpp"

namespace kavlo::config::detail {

// A TOML mapping error: the reason and the source span it is about.
struct TomlError {
  std::string message;
  toml::source_region region;
};
using TomlStatus = Expected<void, TomlError>;

template <class M>
using TomlReader = std::function<TomlStatus(const toml::node&, M&)>;

// describe_toml names a TOML value the way type errors show it.
std::string describe_toml(const toml::node& node);

inline TomlError toml_invalid_type(const toml::node& node, std::string_view expected) {
  return {json::invalid_type(describe_toml(node), expected), node.source()};
}

// Codec: how one value type is read in each format.
template <class M>
struct Codec {
  json::ValueReader<M> json;
  TomlReader<M> toml;
};

Codec<std::string> text(std::string expected = "a string");
inline Codec<std::string> path() { return text("path string"); }
Codec<std::optional<std::string>> optional_text(std::string expected = "a string");
inline Codec<std::optional<std::string>> optional_path() { return optional_text("path string"); }
Codec<bool> boolean();
Codec<std::vector<std::string>> text_list();

template <class U>
Codec<U> unsigned_int(std::string expected) {
  Codec<U> c;
  c.json = json::unsigned_int<U>(expected);
  c.toml = [expected](const toml::node& node, U& out) -> TomlStatus {
    const auto* v = node.as_integer();
    if (v == nullptr) return unexpected(toml_invalid_type(node, expected));
    const int64_t i = v->get();
    bool fits = i >= 0;
    if constexpr (std::numeric_limits<U>::max() < std::numeric_limits<int64_t>::max()) {
      fits = fits && i <= static_cast<int64_t>(std::numeric_limits<U>::max());
    }
    if (!fits) {
      return unexpected(TomlError{json::invalid_value(json::found::signed_int(i), expected), node.source()});
    }
    out = static_cast<U>(i);
    return {};
  };
  return c;
}

// variant reads one of a fixed list of names.
template <class E>
Codec<E> variant(std::string enum_name, std::vector<std::pair<std::string_view, E>> names) {
  Codec<E> c;
  c.json = json::variant<E>(names);
  c.toml = [enum_name, names](const toml::node& node, E& out) -> TomlStatus {
    const auto* s = node.as_string();
    if (s == nullptr) return unexpected(toml_invalid_type(node, enum_name));
    for (const auto& n : names) {
      if (n.first == s->get()) {
        out = n.second;
        return {};
      }
    }
    std::vector<std::string_view> list;
    for (const auto& n : names) list.push_back(n.first);
    return unexpected(TomlError{json::unknown_variant(s->get(), list), node.source()});
  };
  return c;
}

// One key of a section.
template <class T>
struct Key {
  std::vector<std::string> names;  // names[0] is the one errors show
  std::function<json::Status(json::Parser&, T&)> json;
  std::function<TomlStatus(const toml::node&, T&)> toml;
  std::function<void(T&)> absent;  // what a section without this key holds
};

template <class T, class M>
class KeyDef {
 public:
  KeyDef(std::string name, M T::*member, Codec<M> codec) : member_(member), codec_(std::move(codec)) {
    names_.push_back(std::move(name));
  }
  KeyDef&& alias(std::string name) && {
    names_.push_back(std::move(name));
    return std::move(*this);
  }
  // absent sets a key left out of a present section; by default it keeps
  // the section default.
  KeyDef&& absent(M v) && {
    absent_ = [member = member_, v = std::move(v)](T& out) { out.*member = v; };
    return std::move(*this);
  }
  KeyDef&& absent_from(std::function<M()> make) && {
    absent_ = [member = member_, make = std::move(make)](T& out) { out.*member = make(); };
    return std::move(*this);
  }
  operator Key<T>() && {
    Key<T> k;
    k.names = std::move(names_);
    k.json = [member = member_, r = codec_.json](json::Parser& p, T& out) { return r(p, out.*member); };
    k.toml = [member = member_, r = codec_.toml](const toml::node& n, T& out) { return r(n, out.*member); };
    k.absent = absent_ ? std::move(absent_) : [](T&) {};
    return k;
  }

 private:
  std::vector<std::string> names_;
  M T::*member_;
  Codec<M> codec_;
  std::function<void(T&)> absent_;
};

template <class T, class M>
KeyDef<T, M> key(std::string name, M T::*member, Codec<M> codec) {
  return KeyDef<T, M>(std::move(name), member, std::move(codec));
}

// Section: a table of keys, also accepted positionally as an array. Reading
// starts from T{}, the section default.
template <class T>
class Section {
 public:
  Section(std::string expected, std::vector<Key<T>> keys)
      : expected_(std::move(expected)), keys_(std::move(keys)), json_(expected_, json_fields(keys_), json::ShortArray::Defaults) {}

  const json::Record<T>& json_record() const { return json_; }

  TomlStatus read_toml(const toml::node& node, T& out) const {
    out = T{};
    if (const auto* table = node.as_table()) return read_table(*table, out);
    if (const auto* array = node.as_array()) {
      // Surplus elements are ignored in TOML.
      for (size_t i = 0; i < keys_.size(); ++i) {
        if (i < array->size()) {
          if (auto s = keys_[i].toml((*array)[i], out); !s) return s;
        } else {
          keys_[i].absent(out);
        }
      }
      return {};
    }
    return unexpected(toml_invalid_type(node, expected_));
  }

  // codec makes this section the value of a key of another section.
  Codec<T> codec() const {
    Codec<T> c;
    c.json = json_.reader();
    c.toml = [this](const toml::node& n, T& out) { return read_toml(n, out); };
    return c;
  }

 private:
  static std::vector<json::Field<T>> json_fields(const std::vector<Key<T>>& keys) {
    std::vector<json::Field<T>> fields;
    for (const auto& k : keys) fields.push_back({k.names, k.json, k.absent});
    return fields;
  }

  TomlStatus read_table(const toml::table& table, T& out) const {
    // toml++ keeps keys sorted by name; visit them in file order so the
    // first problem in the file is the one reported.
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (const auto& [k, v] : table) entries.emplace_back(&k, &v);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      const auto& x = a.first->source().begin;
      const auto& y = b.first->source().begin;
      return std::pair(x.line, x.column) < std::pair(y.line, y.column);
    });
    std::vector<bool> seen(keys_.size(), false);
    for (const auto& [k, v] : entries) {
      const size_t i = find(k->str());
      if (i == keys_.size()) continue;
      if (seen[i]) return unexpected(TomlError{json::duplicate_field(keys_[i].names[0]), table.source()});
      seen[i] = true;
      if (auto s = keys_[i].toml(*v, out); !s) return s;
    }
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (!seen[i]) keys_[i].absent(out);
    }
    return {};
  }

  size_t find(std::string_view name) const {
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (std::find(keys_[i].names.begin(), keys_[i].names.end(), name) != keys_[i].names.end()) return i;
    }
    return keys_.size();
  }

  std::string expected_;
  std::vector<Key<T>> keys_;
  json::Record<T> json_;
};

// find_deep_nesting returns the 1-based line and column (in characters) where
// the tables and values of a TOML text first nest deeper than `limit`.
std::optional<std::pair<size_t, size_t>> find_deep_nesting(std::string_view text, size_t limit);

// format_toml_error lays a TOML error out with the offending line and a caret
// line under the span from `begin` to `end` (1-based lines and columns).
std::string format_toml_error(std::string_view text, std::string_view message, toml::source_position begin,
                              toml::source_position end);

}  // namespace kavlo::config::detail
