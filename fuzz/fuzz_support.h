// What the fuzz targets share: a reader of the fuzzer's bytes, the check
// that ends a run with a line, the capture of what the runtime sends and of
// the lines it writes.
//
// Every target is an ordinary libFuzzer entry point; a property that does
// not hold aborts, so libFuzzer keeps the input that broke it.
#ifndef FUZZ_FUZZ_SUPPORT_H_
#define FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

// Aborts with the property and its place when `condition` is false.
#define FUZZ_CHECK(condition)                                                               \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)

namespace fuzz {

// Reads the fuzzer's bytes from the front; past the end every read is 0, so
// a short input is simply one that stops early.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Empty() const { return at_ >= size_; }
  size_t Remaining() const { return Empty() ? 0 : size_ - at_; }

  uint8_t Byte() { return Empty() ? 0 : data_[at_++]; }
  bool Bit() { return (Byte() & 1) != 0; }
  // Four bytes, little-endian.
  uint32_t Word() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(Byte()) << (8 * i);
    return value;
  }
  // A value below `n` (n > 0) from one byte.
  uint32_t Below(uint32_t n) { return Byte() % n; }
  // One of `values`, chosen by one byte.
  template <typename T, size_t N>
  T OneOf(const T (&values)[N]) {
    return values[Below(static_cast<uint32_t>(N))];
  }
  // Up to `n` bytes.
  std::vector<uint8_t> Bytes(size_t n) {
    size_t take = n < Remaining() ? n : Remaining();
    std::vector<uint8_t> out(data_ + at_, data_ + at_ + take);
    at_ += take;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Sends std::cout to a buffer while it lives, so that a target runs without
// writing a line a run, and can read what was written.
class CoutCapture {
 public:
  CoutCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~CoutCapture() { std::cout.rdbuf(old_); }
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;

  // The lines written since the last call.
  std::vector<std::string> TakeLines() {
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(buffer_, line)) lines.push_back(line);
    buffer_.str("");
    buffer_.clear();
    return lines;
  }

 private:
  std::stringstream buffer_;
  std::streambuf* old_;
};

}  // namespace fuzz

#endif  // FUZZ_FUZZ_SUPPORT_H_
