#pragma once
// What the texturing functions take: a triangle mesh as Eigen rows, and the views, depth
// maps and masks keyed by view id in the caller's order (a host's dictionary order).
#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "dense/sorvil/view.hpp"

namespace velmora::texturing {

using Vertices = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;
using Faces = Eigen::Matrix<int32_t, Eigen::Dynamic, 3, Eigen::RowMajor>;
using VerticesRef = Eigen::Ref<const Vertices>;
using FacesRef = Eigen::Ref<const Faces>;

// Values by view id, in insertion order; adding an id again replaces its value in place,
// as a dictionary does.
template <class T>
class ById {
 public:
  void add(long long id, T value) {
    auto [it, fresh] = index_.emplace(id, items_.size());
    if (fresh)
      items_.emplace_back(id, std::move(value));
    else
      items_[it->second].second = std::move(value);
  }
  const T* find(long long id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  // KeyError with the id as its text, as a dictionary lookup fails.
  const T& at(long long id) const {
    const T* p = find(id);
    if (!p) throw KeyError(std::to_string(id));
    return *p;
  }
  bool contains(long long id) const { return index_.count(id) != 0; }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  std::vector<long long> keys() const {
    std::vector<long long> k;
    k.reserve(items_.size());
    for (const auto& [id, v] : items_) k.push_back(id);
    return k;
  }

 private:
  std::vector<std::pair<long long, T>> items_;
  std::unordered_map<long long, size_t> index_;
};

// The views (owned by the caller, who keeps them alive during a call).
using ViewSet = ById<const sorvil::View*>;
// Depth maps (2-D, any real type; values <= 0 or NaN hold no depth) or valid masks
// (CV_8U, nonzero where valid).
using MapSet = ById<cv::Mat>;

// Per face the best candidate views: k columns, best first, (-1.0, -1) where empty.
struct Candidates {
  long long m = 0;
  int k = 0;
  std::vector<float> s;    // m x k scores, row-major
  std::vector<int32_t> l;  // m x k view ids
};

}  // namespace velmora::texturing
