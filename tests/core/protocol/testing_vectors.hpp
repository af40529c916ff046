/*
 * Loads test vectors from text files under tests/vectors/protocol, located through
 * KAVLO_SOURCE_DIR, and converts between hex strings and bytes. Each vector is a block of "key:
 * value" lines ended by a blank line or the end of the file. load_vectors can keep only the blocks
 * of one kind. unhex and hex let a test feed hex fields in as bytes and compare its output against
 * them.
 */
#pragma once
// Reads the vector files that the Python generators in tests/vectors/protocol write.

#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bytes.hpp"

namespace kavlo::protocol::testing {

using Vector = std::map<std::string, std::string>;

// Falls back to the current directory when KAVLO_SOURCE_DIR is unset, so a run from the source
// root still finds the files.
inline std::string vector_path(const std::string& name) {
  const char* src = std::getenv("KAVLO_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/vectors/protocol/" + name;
}

// load_vectors returns the blocks of "key: value" lines; "#" lines are comments.
inline std::vector<Vector> load_vectors(const std::string& name, const std::string& kind = {}) {
  std::ifstream in(vector_path(name));
  if (!in) throw std::runtime_error("cannot open " + vector_path(name));
  std::vector<Vector> all;
  Vector cur;
  auto flush = [&] {
    // A block is kept only if it has entries and, when a kind was asked for, its "kind" value
    // equals that kind.
    if (!cur.empty() && (kind.empty() || cur["kind"] == kind)) all.push_back(cur);
    cur.clear();
  };
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') {
      // Only a '#' line that comes before any other entry becomes the block's "comment", without
      // its '#'; every later '#' line is dropped.
      if (cur.empty()) cur["comment"] = line.substr(1);
      continue;
    }
    const auto colon = line.find(": ");
    if (colon == std::string::npos) {
      // A line without ": " still records a key: its text up to the first ':' (or the whole line)
      // maps to an empty value, so "data:" gives data = "".
      cur[line.substr(0, line.find(':'))] = "";
      continue;
    }
    cur[line.substr(0, colon)] = line.substr(colon + 2);
  }
  // Flushes the last block, since the file need not end with a blank line.
  flush();
  return all;
}

inline Bytes unhex(const std::string& s) {
  Bytes out;
  // Reads two hex digits at a time, so an odd trailing digit is dropped: "abc" gives the single
  // byte 0xab.
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    // Writes the high nibble first, in lowercase, so hex(unhex(s)) == s for any lowercase hex
    // string of even length.
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

}  // namespace kavlo::protocol::testing
