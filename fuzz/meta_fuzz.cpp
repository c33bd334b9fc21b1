// libFuzzer entry of the meta target (built by `make fuzz`).
#include "meta_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return velmora::fuzz::meta_one(data, size);
}
