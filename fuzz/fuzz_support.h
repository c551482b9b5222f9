// What the fuzz targets share: a reader of the fuzzer's bytes, the check
// that ends a run with a line, the capture of what the runtime sends and of
// the lines it writes.
//
// Every target is an ordinary libFuzzer entry point; a property that does
// not hold aborts, so libFuzzer keeps the input that broke it.
#ifndef FUZZ_FUZZ_SUPPORT_H_
#define FUZZ_FUZZ_SUPPORT_H_

#include <sys/mman.h>
#include <unistd.h>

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

// Sends standard output to a memfd while it lives, so that a target runs
// without writing a line a run, and can read what was written. The lines
// go to the descriptor itself (os::WriteLine), not through std::cout, so
// it is the descriptor that is caught.
class StdoutCapture {
 public:
  StdoutCapture() : memory_(memfd_create("fuzz-stdout", MFD_CLOEXEC)), saved_(dup(STDOUT_FILENO)) {
    FUZZ_CHECK(memory_ >= 0 && saved_ >= 0);
    Flush();
    FUZZ_CHECK(dup2(memory_, STDOUT_FILENO) == STDOUT_FILENO);
  }
  ~StdoutCapture() {
    Flush();
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    close(memory_);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // The lines written since the last call.
  std::vector<std::string> TakeLines() {
    Flush();
    // Standard output shares the memfd's offset: it is how much was written.
    off_t end = lseek(memory_, 0, SEEK_CUR);
    std::string text(static_cast<size_t>(end), '\0');
    FUZZ_CHECK(pread(memory_, &text[0], text.size(), 0) == end);
    FUZZ_CHECK(ftruncate(memory_, 0) == 0 && lseek(memory_, 0, SEEK_SET) == 0);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  static void Flush() {
    std::cout.flush();
    std::fflush(stdout);
  }

  int memory_;
  int saved_;
};

}  // namespace fuzz

#endif  // FUZZ_FUZZ_SUPPORT_H_
