#include "objrun/metrics_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The library's own pool queues every connection it accepts, without a
// bound, each a descriptor of objrun's. This one makes the accepting
// thread wait while `most` connections wait for a thread, so that the
// kernel's listen backlog holds the rest.
class BoundedPool : public httplib::TaskQueue {
 public:
  BoundedPool(int threads, size_t most) : most_(most) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~BoundedPool() override = default;

  void enqueue(std::function<void()> job) override {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return jobs_.size() < most_; });
    jobs_.push_back(std::move(job));
    work_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [this] { return !jobs_.empty() || ending_; });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      room_.notify_one();
      job();  // serves the connection and closes it
    }
  }

  const size_t most_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<std::function<void()>> jobs_;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

// The listening socket: reusable after a TIME_WAIT, but never shared with
// another listener (the library's own options set SO_REUSEPORT, with which
// a second objrun on the same port would bind and take half the scrapes),
// and not inherited by the objects objrun starts.
void ListenerOptions(socket_t fd) {
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

struct MetricsServer::State {
  httplib::Server server;
  std::thread listening;
  std::atomic<bool> ended{false};  // listen_after_bind has returned
  int event = -1;                  // eventfd: a request waits for the loop
  int epoll = -1;
  // The one guarded snapshot: the text the loop built last, the request
  // count it answers, and the count of requests made.
  std::mutex mutex;
  std::condition_variable built;
  std::string text;
  uint64_t asked = 0;
  uint64_t answered = 0;
  bool closing = false;

  // On a request's thread: the text, as built after the request came.
  bool Fetch(std::string* out) {
    std::unique_lock<std::mutex> lock(mutex);
    if (closing) return false;
    const uint64_t mine = ++asked;
    const uint64_t one = 1;
    if (write(event, &one, sizeof(one)) != sizeof(one) && errno != EAGAIN) return false;
    const auto limit = std::chrono::duration<double>(BuildSeconds);
    if (!built.wait_for(lock, limit, [&] { return answered >= mine || closing; })) return false;
    if (answered < mine) return false;
    *out = text;
    return true;
  }
};

namespace {

// Its threads, its timeouts, what a request may hold.
void Configure(httplib::Server* server) {
  server->new_task_queue = [] {
    return new BoundedPool(MetricsServer::Threads, MetricsServer::Queued);
  };
  server->set_socket_options(ListenerOptions);
  server->set_read_timeout(MetricsServer::TimeoutSeconds, 0);
  server->set_write_timeout(MetricsServer::TimeoutSeconds, 0);
  // One request a connection: an idle connection holds no thread between
  // scrapes, and one that sends nothing is closed after TimeoutSeconds.
  server->set_keep_alive_max_count(1);
  server->set_keep_alive_timeout(MetricsServer::TimeoutSeconds);
  server->set_payload_max_length(MetricsServer::MaxBody);
}

// Binds `server` to `address` (port 0: one the system picks), and says
// where in `bound`; false, with `error`, when the address cannot be had.
bool Bind(httplib::Server* server, const metrics::Address& address, metrics::Address* bound,
          std::string* error) {
  errno = 0;
  *bound = address;
  bool listening = false;
  if (address.port == 0) {
    bound->port = server->bind_to_any_port(address.host);
    listening = bound->port > 0;
  } else {
    listening = server->bind_to_port(address.host, address.port);
  }
  if (!listening) *error = errno != 0 ? std::strerror(errno) : "the address cannot be had";
  return listening;
}

}  // namespace

bool MetricsServer::Built(std::string* why) {
  why->clear();
  return true;
}

MetricsServer::MetricsServer() = default;

MetricsServer::~MetricsServer() { Close(); }

bool MetricsServer::Open(const metrics::Address& address, int epoll, metrics::Address* bound,
                         std::string* error) {
  std::unique_ptr<State> state(new State);
  State* s = state.get();
  s->event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->event < 0) {
    *error = std::strerror(errno);
    return false;
  }
  httplib::Server& server = s->server;
  Configure(&server);
  server.Get("/metrics", [s](const httplib::Request&, httplib::Response& response) {
    std::string text;
    if (!s->Fetch(&text)) {
      response.status = 503;
      response.set_content("objrun did not build its metrics in time; try again\n", "text/plain");
      return;
    }
    response.set_content(std::move(text), metrics::ContentType);
  });
  if (!Bind(&server, address, bound, error)) {
    close(s->event);
    return false;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = Tag;
  if (epoll_ctl(epoll, EPOLL_CTL_ADD, s->event, &event) != 0) {
    *error = std::strerror(errno);
    server.stop();
    close(s->event);
    return false;
  }
  s->epoll = epoll;
  // Started from the loop's thread after objrun blocked the signals it
  // reads from its signalfd: every thread of the library inherits that
  // mask, so SIGINT and SIGTERM still reach the loop alone.
  s->listening = std::thread([s] {
    s->server.listen_after_bind();
    s->ended = true;
  });
  state_ = std::move(state);
  return true;
}

void MetricsServer::Serve(const std::function<std::string()>& build) {
  if (state_ == nullptr) return;
  State& s = *state_;
  uint64_t count = 0;
  if (read(s.event, &count, sizeof(count)) != sizeof(count)) return;
  uint64_t asked = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    asked = s.asked;
  }
  // Built outside the lock: a request only waits for it.
  std::string text = build();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.text = std::move(text);
    s.answered = asked;
  }
  s.built.notify_all();
}

void MetricsServer::Close() {
  if (state_ == nullptr) return;
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.closing = true;
  }
  s.built.notify_all();
  // stop() does nothing until the listening thread runs: wait for it (a
  // moment after Open) or for its end.
  while (!s.server.is_running() && !s.ended) std::this_thread::yield();
  s.server.stop();
  if (s.listening.joinable()) s.listening.join();
  if (s.epoll >= 0) epoll_ctl(s.epoll, EPOLL_CTL_DEL, s.event, nullptr);
  close(s.event);
  state_.reset();
}
