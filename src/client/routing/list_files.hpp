#pragma once
// The user's list files: domain lists (one name a line) and network lists
// (one CIDR block a line), UTF-8, whole-line "#" comments.

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/routing/ip_network.hpp"
#include "core/error.hpp"

namespace kavlo::routing {

struct DomainHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// DomainSet holds lower-case names without trailing dots. It keeps the
// length of its longest name: no longer text can be in it, so a suffix test
// need not hash the long suffixes of a very long host.
class DomainSet {
 public:
  using Names = std::unordered_set<std::string, DomainHash, std::equal_to<>>;

  DomainSet() = default;
  DomainSet(std::initializer_list<std::string> names) { insert(names.begin(), names.end()); }

  void insert(std::string name) {
    longest_ = std::max(longest_, name.size());
    names_.insert(std::move(name));
  }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(std::string(*first));
  }
  bool contains(std::string_view name) const { return name.size() <= longest_ && names_.contains(name); }
  size_t size() const { return names_.size(); }
  bool empty() const { return names_.empty(); }
  size_t longest() const { return longest_; }
  Names::const_iterator begin() const { return names_.begin(); }
  Names::const_iterator end() const { return names_.end(); }

 private:
  Names names_;
  size_t longest_ = 0;
};

// parse_domain_list: each line trimmed (Unicode white space) and lower-cased
// (Unicode mapping); empty and "#" lines skipped; trailing dots removed.
DomainSet parse_domain_list(std::string_view text);
// parse_network_list: each line trimmed, read with the strict CIDR rule; a bad
// line is logged ("Invalid CIDR '{}': {}") and skipped. Repeats are kept.
std::vector<IpNetwork> parse_network_list(std::string_view text);

// The loaders read the whole file on `blocking` and fail with the system's
// error text, or "stream did not contain valid UTF-8".
boost::asio::awaitable<Result<DomainSet>> load_domain_list_file(boost::asio::any_io_executor blocking,
                                                                std::string path);
boost::asio::awaitable<Result<std::vector<IpNetwork>>> load_network_list_file(boost::asio::any_io_executor blocking,
                                                                             std::string path);

}  // namespace kavlo::routing
