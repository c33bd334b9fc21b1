// libFuzzer entry of the npz target (built by `make fuzz`).
#include "npz_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return velmora::fuzz::npz_one(data, size);
}
