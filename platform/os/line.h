// Diagnostic lines on a descriptor that other processes share: the objects
// of a run and objrun write to one standard output and one standard error,
// most often pipes, and often at the same moment. Each line, or each message
// of a few lines, goes out in one write(2), so that no other process's line
// lands inside it: a pipe takes up to PIPE_BUF (4096) bytes in one piece.
// A longer line still goes in one write, the best the kernel offers, and may
// then be interleaved on a pipe.
//
// Streamed output (std::cout << a << b, or std::cerr, which has no buffer)
// writes each piece on its own, and stdio splits a line longer than its
// buffer; hence these calls in place of both.
//
// Single-threaded like the rest of an object; WriteAll alone allocates
// nothing and may be called in a child between fork and exec.
#ifndef PLATFORM_OS_LINE_H_
#define PLATFORM_OS_LINE_H_

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <sstream>
#include <string>

#include "platform/os/types.h"

namespace os {

// Writes the `size` bytes at `data` to `fd` with one write(2) where the
// descriptor takes them all, and goes on with the rest after a partial write,
// EINTR, or EAGAIN (waiting until a non-blocking `fd` takes more). False when
// `fd` refused them with another error; what was written by then stays.
bool WriteAll(int fd, const char* data, size_t size);

// Writes `text` and a newline to `fd` as WriteAll does. `text` may hold
// several lines ("Error ! X()\n\tdetail"), which then go out together. When
// `fd` is standard output, what the process printed there through std::cout
// or stdio is flushed first, so that the line keeps its place after it.
bool WriteLine(int fd, const std::string& text);

// A line built with << as on a stream (the same formatting) and written by
// WriteLine when the builder goes, at the end of the statement that made it:
//
//   os::OutLine() << "region_id: " << id << " >= MaxRegions: " << max;
//
// '\n' in what is streamed starts a further line of the same message; the
// last newline is WriteLine's. Neither copied nor moved: it is made where it
// is written, or returned as a new value from a function that starts it.
class Line {
 public:
  // A line to `fd` that starts with `start`.
  explicit Line(int fd, const std::string& start = std::string());
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  template <typename T>
  Line& operator<<(const T& value) {
    text_ << value;
    return *this;
  }

 private:
  int fd_;
  std::ostringstream text_;
};

// A line to standard output or standard error.
inline Line OutLine(const std::string& start = std::string()) { return Line(STDOUT_FILENO, start); }
inline Line ErrLine(const std::string& start = std::string()) { return Line(STDERR_FILENO, start); }

// The system's two formats of diagnostic lines, each made here alone:
//
// An error of a call, on standard output: "Error ! <call>" and, on a line
// of its own after a tab, the detail streamed into the line returned.
// `call` names the function as its lines always have
// ("ShmUnitAllocator::AllocateChunk()", "ArrayStack( int n )" forms alike).
inline Line ErrorLines(const std::string& call) { return OutLine("Error ! " + call + "\n\t"); }
// A fault or bound of object `self`'s transport or runtime, on standard
// error: "object <self>: " and what is streamed.
inline Line ObjectLine(OID self) { return ErrLine("object " + std::to_string(self) + ": "); }

// Makes standard output line buffered, at the first call; later calls do
// nothing. The objects of a run share one standard output, most often a
// pipe, which stdio would buffer by the block: an object's lines would come
// out when its buffer filled or it ended, after lines its peers wrote later.
// Line by line they come out in the order written. What stdio holds from
// before the call is written out first. The link to the system calls it as
// it opens (platform/runtime/object.h, "Start-up order").
void LineBufferedOutput();

// Test seam for WriteAll: while set, `write` stands in for write(2).
using WriteCall = ssize_t (*)(int fd, const void* data, size_t size);
void SetWriteForTesting(WriteCall write);
// Back to write(2).
void ResetWriteForTesting();

}  // namespace os

#endif  // PLATFORM_OS_LINE_H_
