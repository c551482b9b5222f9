// The bridge's reader of the bytes DDS received from the network, fed any
// bytes in a buffer of exactly their size (so that a read past it is the
// sanitizer's fault to find).
//
// Properties: bytes that are read as a sample have a known encoding
// (CDR_LE or CDR2_LE), and its data lies wholly inside them, after the
// encapsulation, the key, the version and the length word, which says the
// data's size; bytes refused leave nothing read.
#include <cstring>
#include <vector>

#include "bridge/dds_link.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  const uint8_t* begin = bytes.data();
  ArrivedVersion version{-1, 0, nullptr, 0, 0, false};
  if (!ReadSampleBytes(begin, bytes.size(), &version)) return 0;
  FUZZ_CHECK(size >= 4 && begin[0] == 0x00 && (begin[1] == 0x01 || begin[1] == 0x07));
  const uint8_t* end = begin + bytes.size();
  // Encapsulation (4), key (4), the version (8, aligned) and the length (4).
  FUZZ_CHECK(version.data >= begin + 4 + 4 + 8 + 4);
  FUZZ_CHECK(version.data <= end && version.size <= static_cast<size_t>(end - version.data));
  uint32_t length = 0;
  std::memcpy(&length, version.data - 4, sizeof(length));
  FUZZ_CHECK(length == version.size);
  return 0;
}
