#pragma once
// nanoflann over points stored interleaved in one vector of doubles (point i at
// xy[D*i .. D*i+D-1]). The vector is only referenced: it must outlive the tree and stay
// unchanged while the tree is used.
#include <cstddef>
#include <vector>

#include <nanoflann.hpp>

namespace velmora {

template <int D>
struct KdPoints {
  const std::vector<double>* p;
  size_t kdtree_get_point_count() const { return p->size() / D; }
  double kdtree_get_pt(size_t i, size_t d) const { return (*p)[D * i + d]; }
  template <class B>
  bool kdtree_get_bbox(B&) const {
    return false;
  }
};

// Index is the type of the indices knnSearch writes.
template <int D, class Index = size_t>
using KdTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, KdPoints<D>>,
                                                   KdPoints<D>, D, Index>;

}  // namespace velmora
