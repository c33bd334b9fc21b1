#pragma once
// Whether a value the driver passes on is still the one an earlier step handed it, so a
// host that replaced several steps gets its own objects back only for values the run
// has not changed since (the attitude check corrects cameras, the guided pass and the
// rescue add matches, the rescue extracts features again).
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "photo/fennik/types.hpp"

namespace velmora::fennik {

// Every field of every camera equal.
bool same_value(const std::vector<scene::Camera>& a, const std::vector<scene::Camera>& b);
// The same arrays: each photograph's keypoints and descriptors over the same memory with
// the same shape and element type, and the same flags.
bool same_value(const std::vector<ImageFeatures>& a, const std::vector<ImageFeatures>& b);
bool same_value(const std::vector<Pair>& a, const std::vector<Pair>& b);
// The same pairs in order, each with equal correspondences.
bool same_value(const PairMatches& a, const PairMatches& b);

// An object of the host's standing for a run value; the engine only keeps it.
using HostObject = std::shared_ptr<void>;

// The host's object for one kind of run value: the one a replaced step handed over while
// the run passes that same value on, else one made from the value (and kept the same way).
template <class T>
class KeptObject {
 public:
  void keep(HostObject obj, const T& value) {
    obj_ = std::move(obj);
    value_ = value;
  }
  template <class Make>
  const HostObject& get(const T& value, Make make) {
    if (!value_ || !same_value(*value_, value)) keep(make(value), value);
    return obj_;
  }

 private:
  std::optional<T> value_;
  HostObject obj_;
};

// The host's objects of the values a run hands its replaced steps.
struct HostObjects {
  KeptObject<std::vector<scene::Camera>> cams;
  KeptObject<std::vector<ImageFeatures>> feats;
  KeptObject<std::vector<Pair>> pairs;
  KeptObject<PairMatches> matches;
};

}  // namespace velmora::fennik
