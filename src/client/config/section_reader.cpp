/*
 * Builds the codecs that read one value type from either format, plus two helpers for from_toml: a
 * pre-parse scan that bounds nesting depth, and the error layout with a caret line. Each TOML
 * reader checks the node's type and builds its error from describe_toml and json's message
 * helpers, so a wrong type reads alike in both formats. A failing reader returns at once and
 * leaves its output unchanged, except a list, which may be partly filled.
 */
#include "client/config/section_reader.hpp"

#include <fmt/format.h>

namespace kavlo::config::detail {

std::string describe_toml(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return json::found::string(node.as_string()->get());
    case toml::node_type::integer: return json::found::signed_int(node.as_integer()->get());
    case toml::node_type::floating_point: return json::found::floating(node.as_floating_point()->get());
    case toml::node_type::boolean: return json::found::boolean(node.as_boolean()->get());
    case toml::node_type::array: return json::found::sequence();
    default: return json::found::map();  // tables, and dates and times
  }
}

Codec<std::string> text(std::string expected) {
  Codec<std::string> c;
  c.json = json::string(expected);
  c.toml = [expected](const toml::node& node, std::string& out) -> TomlStatus {
    const auto* s = node.as_string();
    if (s == nullptr) return unexpected(toml_invalid_type(node, expected));
    out = s->get();
    return {};
  };
  return c;
}

Codec<std::optional<std::string>> optional_text(std::string expected) {
  // TOML has no null: a present key always holds a value.
  Codec<std::string> inner = text(expected);
  Codec<std::optional<std::string>> c;
  c.json = json::optional(inner.json);
  c.toml = [r = inner.toml](const toml::node& node, std::optional<std::string>& out) -> TomlStatus {
    std::string value;
    if (auto s = r(node, value); !s) return s;
    out = std::move(value);
    return {};
  };
  return c;
}

Codec<bool> boolean() {
  Codec<bool> c;
  c.json = json::boolean();
  c.toml = [](const toml::node& node, bool& out) -> TomlStatus {
    const auto* b = node.as_boolean();
    if (b == nullptr) return unexpected(toml_invalid_type(node, "a boolean"));
    out = b->get();
    return {};
  };
  return c;
}

Codec<std::vector<std::string>> text_list() {
  Codec<std::vector<std::string>> c;
  c.json = json::string_list();
  c.toml = [r = text().toml](const toml::node& node, std::vector<std::string>& out) -> TomlStatus {
    const auto* array = node.as_array();
    if (array == nullptr) return unexpected(toml_invalid_type(node, "a sequence"));
    // Clearing first makes a present array replace the default list, so builtin_bypass_countries =
    // [] yields no countries instead of keeping "CN".
    out.clear();
    for (const auto& element : *array) {
      std::string value;
      // The first non-string element ends the read with that element's type error; the elements
      // before it stay in out.
      if (auto s = r(element, value); !s) return s;
      out.push_back(std::move(value));
    }
    return {};
  };
  return c;
}

namespace {

// Returns the index just past the string that opens at text[i]. In a basic string a backslash
// skips the next character, so \" does not close it; literal strings have no escapes.
size_t skip_string(std::string_view text, size_t i) {
  const char quote = text[i];
  const bool triple = text.substr(i, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''");
  i += triple ? 3 : 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\\' && quote == '"') {
      i += 2;
      continue;
    }
    if (c == '\n' && !triple) return i;  // unterminated; the parser reports it
    if (c == quote) {
      if (!triple) return i + 1;
      // Take """ab""""" as an example: at the first closing quote the run is five long. The scan
      // stops at i + 5, so two quotes belong to the content and the string ends after the fifth.
      if (text.substr(i, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''")) {
        // A closing run may carry up to two quotes of content before it.
        size_t end = i + 3;
        while (end < text.size() && text[end] == quote && end < i + 5) ++end;
        return end;
      }
    }
    ++i;
  }
  return i;
}

bool is_bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// After the header [a.b] (depth 2), the line x.y = [[1]] reaches depth 4 at the dot. It reaches 5
// at the outer bracket, whose weight is 1 plus the key's two segments, and 6 at the inner one.
std::optional<std::pair<size_t, size_t>> find_deep_nesting(std::string_view text, size_t limit) {
  // A rough structural scan, enough to bound the depth the parser would
  // build: header segments, plus each open array or inline table and the
  // dotted segments of the key that owns it, plus the key being read.
  struct Open {
    char bracket;
    size_t weight;
  };
  std::vector<Open> open;
  size_t open_weight = 0;
  size_t header = 0;
  bool in_key = true;
  size_t key_segments = 0;
  size_t value_key = 0;
  size_t i = 0;
  std::optional<size_t> at;
  // Keeps only the first position over the limit; its result lets the header loop break early and
  // the main loop stop.
  auto too_deep = [&](size_t depth, size_t where) {
    if (depth > limit && !at) at = where;
    return at.has_value();
  };
  while (i < text.size() && !at) {
    const char c = text[i];
    if (c == '\n') {
      // Inside brackets a newline does not end the key, since arrays and inline tables may span
      // lines.
      if (open.empty()) {
        in_key = true;
        key_segments = 0;
        value_key = 0;
      }
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      if (in_key && key_segments == 0) key_segments = 1;
      i = skip_string(text, i);
      continue;
    }
    if (in_key) {
      // A header is recognised only at the start of a top-level line, before any key character.
      if (c == '[' && open.empty() && key_segments == 0) {
        // A table header: [a.b] or [[a.b]].
        size_t j = i + 1;
        size_t segments = 1;
        if (j < text.size() && text[j] == '[') ++segments, ++j;
        while (j < text.size() && text[j] != ']' && text[j] != '\n') {
          if (text[j] == '"' || text[j] == '\'') {
            j = skip_string(text, j);
            continue;
          }
          // [[a.b]] counts three: the array of tables adds one level to its two segments.
          if (text[j] == '.' && too_deep(++segments, j)) break;
          ++j;
        }
        header = segments;
        in_key = false;
        i = j;
        continue;
      }
      if (c == '.') {
        too_deep(header + open_weight + ++key_segments, i);
      } else if (c == '=') {
        in_key = false;
        value_key = key_segments;
        key_segments = 0;
      } else if (c == '}' && !open.empty() && open.back().bracket == '{') {
        open_weight -= open.back().weight;
        open.pop_back();
        in_key = false;
      } else if (is_bare_key_char(c) && key_segments == 0) {
        key_segments = 1;
      }
      ++i;
      continue;
    }
    if (c == '[' || c == '{') {
      // A bracket nested with no key of its own weighs 1, since value_key is cleared here.
      const size_t weight = 1 + value_key;
      value_key = 0;
      open.push_back({c, weight});
      open_weight += weight;
      too_deep(header + open_weight, i);
      if (c == '{') {
        in_key = true;
        key_segments = 0;
      }
    } else if ((c == ']' || c == '}') && !open.empty() && open.back().bracket == (c == ']' ? '[' : '{')) {
      open_weight -= open.back().weight;
      open.pop_back();
    } else if (c == ',' && !open.empty() && open.back().bracket == '{') {
      in_key = true;
      key_segments = 0;
    }
    ++i;
  }
  if (!at) return std::nullopt;
  size_t line = 1;
  size_t column = 1;
  for (size_t k = 0; k < *at; ++k) {
    if (text[k] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return std::pair(line, column);
}

std::string format_toml_error(std::string_view text, std::string_view message, toml::source_position begin,
                              toml::source_position end) {
  if (begin.line == 0) return std::string(message);
  // The offending line, without its line break.
  std::string_view content;
  size_t line_no = 1;
  size_t start = 0;
  while (line_no < begin.line && start <= text.size()) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // A line number past the text's end leaves content empty.
      start = text.size() + 1;
      break;
    }
    start = nl + 1;
    ++line_no;
  }
  if (start <= text.size()) {
    content = text.substr(start);
    content = content.substr(0, content.find('\n'));
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
  }
  size_t content_chars = 0;
  for (char c : content) content_chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;

  const size_t column = begin.column;  // 1-based, in characters
  // A span over several lines is underlined to the end of its first one.
  const size_t end_column = end.column;
  // With begin at column 5 and end at column 9 on one line, this gives four carets. Either case is
  // then capped at the end of the line and raised to at least one.
  size_t carets = end.line == begin.line ? end_column - std::min(end_column, column)
                                         : content_chars + 1 - std::min(content_chars + 1, column);
  carets = std::min(carets, content_chars + 1 - std::min(content_chars + 1, column));
  carets = std::max<size_t>(carets, 1);

  const std::string line = std::to_string(begin.line);
  const std::string gutter(line.size() + 1, ' ');
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", begin.line, column);
  out += gutter + "|\n";
  out += fmt::format("{} | {}\n", line, content);
  out += gutter + "|" + std::string(column, ' ') + std::string(carets, '^') + "\n";
  out += message;
  return out;
}

}  // namespace kavlo::config::detail
