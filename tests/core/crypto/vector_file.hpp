#pragma once
// Reads the commented known-answer files under tests/vectors/crypto/.

#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bytes.hpp"

namespace kavlo::test {

class VectorRecord {
 public:
  std::map<std::string, Bytes> fields;
  int line = 0;  // where the record starts, for failure messages

  bool has(const std::string& name) const { return fields.count(name) != 0; }
  const Bytes& bytes(const std::string& name) const {
    auto it = fields.find(name);
    if (it == fields.end()) throw std::runtime_error("vector field missing: " + name);
    return it->second;
  }
  std::string text(const std::string& name) const {
    const Bytes& b = bytes(name);
    return std::string(b.begin(), b.end());
  }
  template <size_t N>
  std::array<uint8_t, N> array(const std::string& name) const {
    const Bytes& b = bytes(name);
    if (b.size() != N) throw std::runtime_error("vector field has wrong size: " + name);
    std::array<uint8_t, N> a;
    std::copy(b.begin(), b.end(), a.begin());
    return a;
  }
};

inline std::string vector_path(const std::string& file) {
  const char* src = std::getenv("KAVLO_SOURCE_DIR");
  return std::string(src ? src : KAVLO_SOURCE_DIR_FALLBACK) + "/tests/vectors/crypto/" + file;
}

inline Bytes from_hex(const std::string& hex) {
  if (hex.size() % 2) throw std::runtime_error("odd hex length");
  Bytes out;
  for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// read_vectors parses "Name = hex" lines; "#" lines are comments and a blank
// line ends a record.
inline std::vector<VectorRecord> read_vectors(const std::string& file) {
  std::ifstream in(vector_path(file));
  if (!in) throw std::runtime_error("cannot open " + vector_path(file));
  std::vector<VectorRecord> out;
  VectorRecord cur;
  std::string line;
  int n = 0;
  auto flush = [&] {
    if (!cur.fields.empty()) out.push_back(std::move(cur));
    cur = VectorRecord{};
  };
  while (std::getline(in, line)) {
    ++n;
    if (!line.empty() && line[0] == '#') continue;
    auto eq = line.find(" =");
    if (eq == std::string::npos) {
      flush();
      continue;
    }
    if (cur.fields.empty()) cur.line = n;
    std::string value = line.substr(eq + 2);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    while (!value.empty() && value.back() == ' ') value.pop_back();
    cur.fields[line.substr(0, eq)] = from_hex(value);
  }
  flush();
  return out;
}

}  // namespace kavlo::test
