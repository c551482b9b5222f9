// objrun's control socket (--control PATH): a Unix stream socket on which a
// client sends one request line and gets the answer text, after which
// objrun closes the connection. It is served from objrun's one epoll loop.
//
// objrun trusts no client: a request is at most MaxRequest bytes, at most
// MaxClients are served at once (one more is closed at once), an answer is
// cut at MaxAnswer bytes, every write is non-blocking, and a client that
// has not sent its request or taken its answer within ClientSeconds is
// dropped. No client can stall the run.
//
// With objrun's descriptor table full, a client waiting on the listener
// keeps it readable while accept fails: the socket holds one descriptor in
// reserve, which it gives up for a moment to take such a client and refuse
// it with a line, so that the loop never spins on it. Should even that fail
// (the system's table is full), the listener is not watched for
// PauseSeconds.
//
// The socket is made with mode 0600. objrun replaces nothing at PATH but a
// socket of its user that nobody listens on any more (one left by an
// objrun that was killed), and removes the socket when it ends, unless
// something else has taken the path meanwhile.
#ifndef OBJRUN_CONTROL_SOCKET_H_
#define OBJRUN_CONTROL_SOCKET_H_

#include <sys/types.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

class ControlSocket {
 public:
  static constexpr size_t MaxRequest = 256;
  static constexpr size_t MaxClients = 16;
  static constexpr size_t MaxAnswer = 4 << 20;
  static constexpr double ClientSeconds = 5;
  static constexpr double PauseSeconds = 0.1;

  // epoll tags: the listener, and each client (its serial in the low bits):
  // above every object id.
  static constexpr uint64_t ListenTag = uint64_t{1} << 32;
  static constexpr uint64_t ClientTagBase = uint64_t{2} << 32;

  // Answers a request line (without its newline).
  using Answerer = std::function<std::string(const std::string& request)>;

  ControlSocket() = default;
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // Listens at `path`, watched in `epoll`. False, with why in `error`.
  bool Open(const std::string& path, int epoll, std::string* error);

  static bool Owns(uint64_t tag) { return tag >= ListenTag; }
  // An epoll event with one of this socket's tags.
  void Handle(uint64_t tag, uint32_t events, const Answerer& answer, double now);
  // When the oldest client's time is up, or the listener is watched again
  // (monotonic seconds); HUGE_VAL for neither.
  double NextDeadline() const;
  // Drops every client whose time is up; watches a paused listener again.
  void Expire(double now);

 private:
  struct Client {
    int fd = -1;
    double deadline = 0;
    std::string request;
    bool answered = false;  // `answer` is all there is to send
    std::string answer;
    size_t written = 0;
  };
  void Accept(double now);
  // accept failed for want of a descriptor: the client is taken with the
  // reserve and refused, or the listener paused.
  void TurnAway(double now);
  void Read(Client* client, const Answerer& answer);
  // Writes what the socket takes; false when the client is done or gone.
  bool Write(Client* client);
  void Drop(uint64_t tag);

  int listener_ = -1;
  int reserve_ = -1;            // /dev/null, closed only to take a client in TurnAway
  double resumeAt_ = HUGE_VAL;  // while paused: when the listener is watched again
  int epoll_ = -1;
  std::string path_;
  dev_t device_ = 0;  // of the socket file objrun made, to remove only that one
  ino_t inode_ = 0;
  uint32_t serial_ = 0;
  std::map<uint64_t, Client> clients_;
};

// objrun status SOCKET [TABLE] [--json]: asks the objrun listening at
// `socket` and prints the answer. 0; 1 when it cannot be reached or
// refuses the request, or when the answer is not whole within 5 s or is
// over 16 MiB: more than objrun ever sends, so not objrun's (a line on
// standard error, nothing on standard output).
int RunStatusClient(const std::string& socket, const std::string& request);

#endif  // OBJRUN_CONTROL_SOCKET_H_
