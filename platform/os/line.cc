/*
 * Gathers a message and its newline in one buffer and passes it to a write loop that runs until no
 * byte is left. Line collects streamed text and reaches that loop through WriteLine in its
 * destructor. The loop writes through a pointer that tests can replace.
 */
#include "platform/os/line.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace os {

namespace {

WriteCall writeCall = ::write;

// Waits until `fd` takes more; false when it never will.
bool WaitWritable(int fd) {
  pollfd wait{fd, POLLOUT, 0};
  int ready;
  do {
    ready = poll(&wait, 1, -1);
  } while (ready < 0 && errno == EINTR);
  // A pipe whose reader has gone reports POLLERR, so the write is given up, not retried.
  return ready > 0 && (wait.revents & (POLLERR | POLLNVAL)) == 0;
}

}  // namespace

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t wrote = writeCall(fd, data, size);
    if (wrote > 0) {
      data += wrote;
      size -= static_cast<size_t>(wrote);
    } else if (wrote < 0 && errno == EINTR) {
      continue;
    } else if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitWritable(fd)) return false;
    } else {
      // A write that returns 0 also ends here, as retrying it could loop forever.
      return false;
    }
  }
  return true;
}

bool WriteLine(int fd, const std::string& text) {
  if (fd == STDOUT_FILENO) {
    // std::cout shares stdio's buffer unless the program unsynchronized
    // them, when each has its own: both go first.
    std::cout.flush();
    std::fflush(stdout);
  }
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  return WriteAll(fd, line.data(), line.size());
}

void LineBufferedOutput() {
  // The static's initializer runs once, so setvbuf is not repeated.
  static const bool buffered = [] {
    std::cout.flush();
    std::fflush(stdout);
    return setvbuf(stdout, nullptr, _IOLBF, BUFSIZ) == 0;
  }();
  (void)buffered;
}

Line::Line(int fd, const std::string& start) : fd_(fd) { text_ << start; }

Line::~Line() { WriteLine(fd_, text_.str()); }

void SetWriteForTesting(WriteCall write) { writeCall = write; }

void ResetWriteForTesting() { writeCall = ::write; }

}  // namespace os
