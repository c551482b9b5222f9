#include "objrun/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>

#include "platform/os/line.h"

namespace {

// Connections taken from the listener in one turn of the loop.
constexpr int AcceptsPerTurn = 64;
// What the client reads of an answer, in all: objrun cuts its own at
// MaxAnswer, so more, or an answer that takes longer, is not objrun's.
constexpr size_t ClientMaxBytes = 16 << 20;
constexpr int ClientWaitSeconds = 5;
// An array, not a pointer, so that sizeof less the terminator gives its length, 7. RunStatusClient
// recognizes a refusal by it, so the lines given to Refuse must begin with the same text.
const char ErrorPrefix[] = "error: ";

// The size test keeps one byte for the terminator, which the memset supplies: with Linux's
// 108-byte sun_path the longest path has 107 bytes. An empty path is refused because Linux does
// not treat it as a file name.
bool SocketAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

// Whether a process listens at `address` now.
bool Listened(const sockaddr_un& address) {
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return true;  // cannot tell: take it as in use
  // Only ECONNREFUSED shows that nobody listens. Another failure counts as in use, so that Open
  // leaves the file in place.
  bool listened =
      connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ||
      errno != ECONNREFUSED;
  close(probe);
  return listened;
}

void Watch(int epoll, int op, int fd, uint32_t events, uint64_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  epoll_ctl(epoll, op, fd, &event);
}

// Says `line` to a client that is not served and closes it.
void Refuse(int fd, const char* line) {
  // MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE. MSG_DONTWAIT matters
  // for the descriptor from TurnAway, which is accepted in blocking mode.
  ssize_t ignored = send(fd, line, std::strlen(line), MSG_DONTWAIT | MSG_NOSIGNAL);
  (void)ignored;
  close(fd);
}

int OpenReserve() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

ControlSocket::~ControlSocket() {
  for (auto& entry : clients_) close(entry.second.fd);
  if (reserve_ >= 0) close(reserve_);
  if (listener_ < 0) return;
  close(listener_);
  // Only the socket objrun made: a path taken over meanwhile stays.
  struct stat info;
  // Device and inode are compared because another process may have put its own socket at the same
  // path. If Open never succeeded, listener_ is still -1 and this is not reached.
  if (lstat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_) {
    unlink(path_.c_str());
  }
}

bool ControlSocket::Open(const std::string& path, int epoll, std::string* error) {
  sockaddr_un address;
  if (!SocketAddress(path, &address)) {
    *error = "the path must have 1 to " + std::to_string(sizeof(address.sun_path) - 1) + " bytes";
    return false;
  }
  struct stat info;
  // lstat judges a symbolic link itself and not its target, so a link at the path is refused too.
  if (lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode) || info.st_uid != geteuid()) {
      *error = "it exists and is not a socket of this user; not replaced";
      return false;
    }
    if (Listened(address)) {
      *error = "another process listens there";
      return false;
    }
    // Left by an objrun that could not remove it.
    unlink(path.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  // Made with mode 0600 from the first moment: nobody else may connect.
  mode_t saved = umask(0177);
  // bind creates the file with mode 0777 less the umask: 0777 & ~0177 = 0600. The umask belongs to
  // the whole process, so it is put back directly afterwards, with bind's errno saved first.
  int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  int bindErrno = errno;
  umask(saved);
  if (bound != 0 || lstat(path.c_str(), &info) != 0 || listen(fd, SOMAXCONN) != 0) {
    *error = std::strerror(bound != 0 ? bindErrno : errno);
    // Only after a successful bind is the file this call's own to remove. A failed bind leaves
    // whatever is there.
    if (bound == 0) unlink(path.c_str());
    close(fd);
    return false;
  }
  // Members are set only once nothing can fail any more, so a failed Open leaves nothing for the
  // destructor to close or unlink.
  listener_ = fd;
  reserve_ = OpenReserve();
  epoll_ = epoll;
  path_ = path;
  device_ = info.st_dev;
  inode_ = info.st_ino;
  Watch(epoll_, EPOLL_CTL_ADD, listener_, EPOLLIN, ListenTag);
  return true;
}

void ControlSocket::Handle(uint64_t tag, uint32_t events, const Answerer& answer, double now) {
  if (tag == ListenTag) return Accept(now);
  auto it = clients_.find(tag);
  // A client may have been dropped after its event was collected; the event is then ignored.
  if (it == clients_.end()) return;
  Client& client = it->second;
  if (!client.answered) {
    Read(&client, answer);
    if (!client.answered) return;
    // From here the client waits for room to write, not for input. The first Write follows in the
    // same call, so a short answer needs no second event.
    Watch(epoll_, EPOLL_CTL_MOD, client.fd, EPOLLOUT, tag);
  } else if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) {
    return;
  }
  if (!Write(&client)) Drop(tag);
}

void ControlSocket::Accept(double now) {
  // The listener is watched level-triggered: connections left over after this many make it
  // readable again in the next turn.
  for (int i = 0; i < AcceptsPerTurn; ++i) {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) TurnAway(now);
      return;
    }
    uint64_t tag = ClientTagBase + serial_++;
    // serial_ wraps after 2^32 clients, so a tag could still be in use. The test comes before
    // clients_[tag], which would otherwise hand back the older client's entry.
    if (clients_.size() >= MaxClients || clients_.count(tag) != 0) {
      Refuse(fd, "error: objrun serves as many clients as it takes; try again\n");
      continue;
    }
    Client& client = clients_[tag];
    client.fd = fd;
    // Set once and not extended by progress: a client taken at 100.0 has until 105.0 for request
    // and answer together.
    client.deadline = now + ClientSeconds;
    Watch(epoll_, EPOLL_CTL_ADD, fd, EPOLLIN, tag);
  }
}

void ControlSocket::TurnAway(double now) {
  int fd = -1;
  if (reserve_ >= 0) {
    // The order matters: closing the reserve frees the one descriptor that accept4 needs, and
    // Refuse closes the client before the reserve is opened again.
    close(reserve_);
    fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) Refuse(fd, "error: objrun has no descriptor free for another client; try again\n");
    reserve_ = OpenReserve();
  }
  if (fd >= 0 && reserve_ >= 0) return;
  // Another process took what the reserve left: nothing here can take the
  // client now, and a readable listener would only spin the loop.
  epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_, nullptr);
  resumeAt_ = now + PauseSeconds;
}

void ControlSocket::Read(Client* client, const Answerer& answer) {
  char buffer[MaxRequest + 1];
  // Asks only for what is missing up to MaxRequest + 1 bytes: with 200 held, 57. That total fits a
  // request of 256 bytes and its newline, and 257 bytes without a newline prove it too long.
  ssize_t got = recv(client->fd, buffer, MaxRequest + 1 - client->request.size(), MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (got > 0) client->request.append(buffer, static_cast<size_t>(got));
  // Without a newline `end` is npos, and substr(0, npos) below takes the whole text. A client that
  // sends "objects" and stops writing is thus answered like one that sends "objects\n".
  size_t end = client->request.find('\n');
  if (end == std::string::npos && client->request.size() > MaxRequest) {
    client->answer = ErrorPrefix + std::string("the request is longer than ") +
                     std::to_string(MaxRequest) + " bytes\n";
  } else if (end != std::string::npos || got <= 0) {
    // A line, or whatever came before the client stopped writing.
    client->answer = answer(client->request.substr(0, end));
    if (client->answer.size() > MaxAnswer) {
      client->answer.resize(MaxAnswer);
      client->answer += "\n(cut at " + std::to_string(MaxAnswer) + " bytes)\n";
    }
  } else {
    return;
  }
  client->answered = true;
}

bool ControlSocket::Write(Client* client) {
  while (client->written < client->answer.size()) {
    ssize_t sent = send(client->fd, client->answer.data() + client->written,
                        client->answer.size() - client->written, MSG_DONTWAIT | MSG_NOSIGNAL);
    // True keeps the client for the next EPOLLOUT, which goes on from `written`. False stands for
    // a failure here and for completion below; Handle drops the client in both cases.
    if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    client->written += static_cast<size_t>(sent);
  }
  return false;
}

void ControlSocket::Drop(uint64_t tag) {
  auto it = clients_.find(tag);
  if (it == clients_.end()) return;
  epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  close(it->second.fd);
  clients_.erase(it);
}

double ControlSocket::NextDeadline() const {
  double next = resumeAt_;
  for (const auto& entry : clients_) next = std::min(next, entry.second.deadline);
  return next;
}

void ControlSocket::Expire(double now) {
  if (now >= resumeAt_) {
    // Reset before anything else, so that the listener is added to epoll once per pause. With
    // HUGE_VAL the test above fails for ordinary times.
    resumeAt_ = HUGE_VAL;
    if (reserve_ < 0) reserve_ = OpenReserve();
    Watch(epoll_, EPOLL_CTL_ADD, listener_, EPOLLIN, ListenTag);
  }
  for (auto it = clients_.begin(); it != clients_.end();) {
    // Taken before Drop, which erases the entry and with it the validity of `it`.
    auto next = std::next(it);
    if (it->second.deadline <= now) Drop(it->first);
    it = next;
  }
}

namespace {

// Reads the answer on `fd`, from the control socket at `path`, to its end.
// Empty when it came whole, else why objrun status gives up on it.
std::string ReadAnswer(int fd, const std::string& path, std::string* answer) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(ClientWaitSeconds);
  for (bool open = true; open;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd wait{fd, POLLIN, 0};
    int ready = left.count() > 0 ? poll(&wait, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      return "no whole answer from " + path + " within " + std::to_string(ClientWaitSeconds) + " s";
    }
    char buffer[65536];
    ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got > 0) answer->append(buffer, static_cast<size_t>(got));
    if (answer->size() > ClientMaxBytes) {
      return path + " answered more than " + std::to_string(ClientMaxBytes >> 20) + " MiB";
    }
    open = got > 0;
  }
  return "";
}

}  // namespace

int RunStatusClient(const std::string& path, const std::string& request) {
  const std::string me = "objrun status: ";
  auto fail = [&](const std::string& why) {
    os::WriteLine(STDERR_FILENO, me + why);
    return 1;
  };
  sockaddr_un address;
  if (!SocketAddress(path, &address))
    return fail("cannot reach " + path + ": the path is too long");
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    std::string why = std::strerror(errno);
    if (fd >= 0) close(fd);
    return fail("cannot reach " + path + ": " + why);
  }
  // objrun may have answered (that it is busy) and closed before the
  // request arrived: what it said is read all the same.
  ssize_t ignored = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  (void)ignored;
  std::string answer;
  const std::string problem = ReadAnswer(fd, path, &answer);
  close(fd);
  if (!problem.empty()) return fail(problem + "; gave up");
  if (answer.empty()) return fail(path + " closed the connection without an answer");
  if (answer.compare(0, sizeof(ErrorPrefix) - 1, ErrorPrefix) == 0) {
    const size_t from = sizeof(ErrorPrefix) - 1;
    return fail(path + ": " + answer.substr(from, answer.find('\n') - from));
  }
  // The tables in one write where the descriptor takes them.
  os::WriteAll(STDOUT_FILENO, answer.data(), answer.size());
  return 0;
}
