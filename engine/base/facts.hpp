#pragma once
// Run facts: a small ordered record the engine fills as a run goes, copied into the
// module's run dictionary by the binding (also when the run ends in an error).
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velmora {

using FactValue =
    std::variant<std::monostate, bool, long long, double, std::string, std::vector<double>,
                 std::vector<long long>, std::vector<std::string>>;

class Facts {
 public:
  void set(const std::string& key, FactValue v) {
    for (auto& kv : items_)
      if (kv.first == key) {
        kv.second = std::move(v);
        return;
      }
    items_.emplace_back(key, std::move(v));
  }
  void erase(const std::string& key) {
    std::erase_if(items_, [&](const auto& kv) { return kv.first == key; });
  }
  void clear() { items_.clear(); }
  const std::vector<std::pair<std::string, FactValue>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, FactValue>> items_;
};

}  // namespace velmora
