#pragma once
// The reader's one error type: input it cannot read. A value error to the host.
#include "base/errors.hpp"

namespace velmora::lidar {

struct LasError : velmora::ValueError {
  using velmora::ValueError::ValueError;
};

}  // namespace velmora::lidar
