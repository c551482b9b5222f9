// The HTTP side of objrun --metrics: cpp-httplib serves GET /metrics from
// threads of its own, and objrun's one loop builds the text.
//
// No page is read from two threads: a request writes an eventfd that the
// loop watches (under Tag) and waits, at most BuildSeconds, until the loop
// has built the text from its Snapshot and handed it over, as one string
// under a mutex; the request's thread only copies that string. A request
// that the loop does not answer in time (objrun is in a step that does not
// serve its loop, as killing an object) is answered 503.
//
// Bounded: Threads threads serve the requests, at most Queued connections
// wait for one (the accepting thread waits while they do, and the kernel's
// listen backlog holds the rest), a connection carries one request (no
// keep-alive: no connection holds a thread between scrapes), one that
// sends nothing or reads nothing is closed after TimeoutSeconds, the
// request line and headers are bounded by the library (8 KiB each), and a
// body beyond MaxBody is refused.
//
// Built without cpp-httplib (the -m32 build), Open fails and says why.
#ifndef OBJRUN_METRICS_SERVER_H_
#define OBJRUN_METRICS_SERVER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "objrun/metrics.h"

class MetricsServer {
 public:
  // The epoll tag of the eventfd: above the control socket's.
  static constexpr uint64_t Tag = uint64_t{3} << 32;
  static constexpr int Threads = 2;
  static constexpr int Queued = 2;
  static constexpr int TimeoutSeconds = 2;  // read, write, keep-alive
  static constexpr size_t MaxBody = 1024;
  static constexpr double BuildSeconds = 2;

  // Whether this objrun serves metrics at all; else `why` says why not.
  static bool Built(std::string* why);

  MetricsServer();
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Listens at `address` (port 0: one the system picks, then in `bound`)
  // with its eventfd in `epoll`. False, with why in `error`.
  bool Open(const metrics::Address& address, int epoll, metrics::Address* bound,
            std::string* error);
  // The eventfd is readable: a request waits. Builds its text with `build`
  // (on objrun's thread) and hands it over.
  void Serve(const std::function<std::string()>& build);
  // Answers what waits with 503, stops serving and joins the threads.
  void Close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

#endif  // OBJRUN_METRICS_SERVER_H_
