// Reading "kavlo_stats.json": every field is required, records may also be
// positional arrays, unknown keys are skipped.

#include "client/stats/stats.hpp"
#include "core/json/read.hpp"

namespace kavlo::stats {
namespace {

// Reads a JSON string, then parses it as RFC 3339. If the text is a string but not a valid date,
// the date parser's message is reported through p.error.
json::ValueReader<UtcTime> rfc3339_time() {
  return [](json::Parser& p, UtcTime& out) -> json::Status {
    auto text = p.read_string("an RFC 3339 formatted date and time string");
    if (!text) return std::move(text).error();
    std::string why;
    auto t = parse_rfc3339(*text, &why);
    if (!t) return p.error(why);
    out = *t;
    return {};
  };
}

// Accepts exactly these four names, the same names as the enum's members.
json::ValueReader<ConnectionStatus> connection_status() {
  return json::variant<ConnectionStatus>({{"Disconnected", ConnectionStatus::Disconnected},
                                          {"Connecting", ConnectionStatus::Connecting},
                                          {"Connected", ConnectionStatus::Connected},
                                          {"Reconnecting", ConnectionStatus::Reconnecting}});
}

// These overloads are picked by a null pointer of the field's type, so the field macro can choose
// a reader from the kind alone. For example, U64 passes a uint64_t* and gets json::u64().
json::ValueReader<UtcTime> reader_for(UtcTime*) { return rfc3339_time(); }
json::ValueReader<ConnectionStatus> reader_for(ConnectionStatus*) { return connection_status(); }
json::ValueReader<uint64_t> reader_for(uint64_t*) { return json::u64(); }
json::ValueReader<double> reader_for(double*) { return json::f64(); }

const json::Record<MetricsSnapshot>& snapshot_record() {
#define KAVLO_READ_FIELD(kind, name) \
  json::field(#name, &MetricsSnapshot::name, reader_for(static_cast<metrics_field::kind*>(nullptr))),
  // The record is built on the first call and reused afterwards. Its fields follow the macro's
  // order.
  static const json::Record<MetricsSnapshot> r("struct MetricsSnapshot", {KAVLO_METRICS_FIELDS(KAVLO_READ_FIELD)});
#undef KAVLO_READ_FIELD
  return r;
}

const json::Record<StatsEntry>& entry_record() {
  static const json::Record<StatsEntry> r(
      "struct StatsEntry", {
                               json::field("timestamp_secs", &StatsEntry::timestamp_secs, json::u64()),
                               json::field("snapshot", &StatsEntry::snapshot, snapshot_record().reader()),
                           });
  return r;
}

// The list is cleared before reading, so the file's entries replace any earlier ones. No limit is
// applied here, so a file holding more than max_size entries reads in full.
json::ValueReader<EntryQueue<StatsEntry>> entry_list() {
  return [](json::Parser& p, EntryQueue<StatsEntry>& out) -> json::Status {
    KAVLO_JSON_TRY(p.begin_array("a sequence"));
    out = EntryQueue<StatsEntry>();
    out.reserve(StatsHistory::kDefaultMaxSize);
    const auto& entry = entry_record();
    while (true) {
      auto more = p.next_element();
      if (!more) return std::move(more).error();
      // next_element yields false at the closing bracket, and end_array then consumes it.
      if (!*more) break;
      StatsEntry e;
      KAVLO_JSON_TRY(entry.read(p, e));
      out.push_back(std::move(e));
    }
    return p.end_array();
  };
}

const json::Record<StatsHistory>& history_record() {
  static const json::Record<StatsHistory> r(
      "struct StatsHistory",
      {
          json::field("entries", &StatsHistory::entries, entry_list()),
          json::field("max_size", &StatsHistory::max_size, json::u64()),
          json::field("collection_interval_secs", &StatsHistory::collection_interval_secs, json::u64()),
      });
  return r;
}

}  // namespace

// The parser's own error is turned into the common Result error, keeping its text.
Result<StatsHistory> StatsHistory::from_json(std::string_view text) {
  auto h = json::read(text, history_record());
  if (!h) return h.error().to_error();
  return std::move(*h);
}

}  // namespace kavlo::stats
