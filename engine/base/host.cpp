/*
 * Turns typed run facts into ordered JSON values and keeps them in two sinks: one holds just the
 * current facts, the other also logs each change. Writes made through set and set_record end in
 * set_fact, and number reads back through get, so a sink supplies only storage. The journal
 * answers reads from an inner record, so each change has to reach both the log and that record.
 */
#include "base/host.hpp"

#include "base/errors.hpp"

namespace velmora {

std::atomic<long long>& host_service_calls() {
  static std::atomic<long long> n{0};
  return n;
}

Fact to_fact(const FactValue& v) {
  return std::visit(
      [](const auto& x) -> Fact {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return Fact(nullptr);
        else
          return Fact(x);
      },
      v);
}

Fact to_fact(const Facts& record) {
  Fact out = Fact::object();
  for (const auto& [k, v] : record.items()) out[k] = to_fact(v);
  return out;
}

void FactSink::set_record(const std::string& key, const Facts& record,
                          const std::vector<std::pair<std::string, Facts>>& subs) {
  Fact out = to_fact(record);
  // A key the record already has keeps its place and takes the sub-record; a new key goes to the
  // end.
  for (const auto& [k, sub] : subs) out[k] = to_fact(sub);
  set_fact(key, out);
}

std::optional<double> FactSink::number(const std::string& key) {
  const std::optional<Fact> f = get(key);
  if (!f) return std::nullopt;
  if (f->is_boolean()) return f->get<bool>() ? 1.0 : 0.0;
  if (f->is_number_float()) return f->get<double>();
  // is_number_integer() is true for unsigned values too, so this test comes first; a value above
  // the long long range would otherwise come back negative.
  if (f->is_number_unsigned()) return (double)f->get<unsigned long long>();
  if (f->is_number_integer()) return (double)f->get<long long>();
  return std::nullopt;
}

void FactRecord::set_fact(const std::string& key, const Fact& value) { facts_[key] = value; }

void FactRecord::erase(const std::string& key) { facts_.erase(key); }

std::optional<Fact> FactRecord::get(const std::string& key) {
  auto it = facts_.find(key);
  if (it == facts_.end()) return std::nullopt;
  return *it;
}

void FactJournal::set_fact(const std::string& key, const Fact& value) {
  entries_.push_back({key, value});
  now_.set_fact(key, value);
}

void FactJournal::erase(const std::string& key) {
  entries_.push_back({key, std::nullopt});
  now_.erase(key);
}

std::optional<Fact> FactJournal::get(const std::string& key) { return now_.get(key); }

std::optional<std::string> Host::error_text(const std::exception& e) const {
  // Tested before describe, so that a host's description cannot turn a stop into an ordinary
  // error.
  if (dynamic_cast<const Cancelled*>(&e)) return std::nullopt;
  if (describe) return describe(e);
  return std::string(e.what());
}

}  // namespace velmora
