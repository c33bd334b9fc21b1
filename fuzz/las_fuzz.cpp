// libFuzzer entry of the las target (built by `make fuzz`).
#include "las_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return velmora::fuzz::las_one(data, size);
}
