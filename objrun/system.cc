#include "objrun/system.h"

#include <dirent.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>

#include "objrun/clock.h"
#include "objrun/report.h"
#include "objrun/time_slice.h"
#include "platform/os/line.h"
#include "platform/transport/channel_memory.h"
#include "platform/transport/peer_channel.h"
#include "platform/transport/wire.h"

using lifecycle::Phase;

namespace {

// Messages read from one link before the others get their turn.
constexpr int ReadsPerTurn = 64;
// Under --idle, how often objrun looks again while a message is on its way
// but nothing moves (an object has not read what it was sent yet).
constexpr double TransitRecheckSeconds = 0.02;

bool CleanEnd(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// How an object that died ended, after "it had": "exited with status 3",
// "been killed by signal 9 (Killed)".
std::string HadDied(int status) {
  return (WIFSIGNALED(status) ? "been " : "") + WaitStatusText(status);
}

// The processes whose parent is objrun, from /proc.
std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  const pid_t self = getpid();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // "pid (name) state ppid ...": the name may hold anything, ')' too.
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 4 > text.size()) continue;
    long parent = std::strtol(text.c_str() + close + 4, nullptr, 10);
    if (parent == self) children.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return children;
}

}  // namespace

System::System(const BootFile& boot, const RunTimes& times, uint32_t regionLimit,
               const LiveView& live)
    : boot_(boot),
      times_(times),
      live_(live),
      launcher_(boot_.connects.size()),
      objects_(&boot_, times.idleSeconds >= 0),
      systemCalls_(&objects_, &boot_, regionLimit) {
  sigemptyset(&savedMask_);
  revivals_.resize(boot_.objects.size());
  for (size_t i = 0; i < boot_.objects.size(); ++i) {
    objects_.Add(i);
    revivals_[i].backoff = FirstBackoffSeconds * times_.restartScale;
  }
}

System::~System() {
  if (epoll_ >= 0) close(epoll_);
  if (signalFd_ >= 0) {
    close(signalFd_);
    sigprocmask(SIG_SETMASK, &savedMask_, nullptr);
  }
}

int System::Run() {
  SetTimeSlice(ObjrunSliceNs);
  if (!SetUpSignals()) {
    Report(std::string("cannot watch signals: ") + std::strerror(errno));
    return 1;
  }
  if (!OpenLiveView()) return 1;
  // Whatever an object starts becomes objrun's child when its parent ends,
  // however it left its process group or session, so that the run can end
  // it.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    Report(std::string("cannot be the subreaper of the objects: ") + std::strerror(errno));
  }
  if (StartObjects()) {
    LifecyclePhase(Phase::Init);
    // Every service is registered by now: a connect line that names none
    // is a mistake of the boot file, and a run without that connection
    // would only fail quietly later.
    bootMistake_ = !stopRequested_ && !systemCalls_.CheckConnectNames();
    if (!bootMistake_) {
      ConnectPhase();
      LifecyclePhase(Phase::Start);
      RunPhase();
    }
  }
  if (live_.report) ReportStatus();
  shuttingDown_ = true;
  // Stop ends what Start began; objects never started are only destroyed.
  if (!bootMistake_) LifecyclePhase(Phase::Stop);
  LifecyclePhase(Phase::Destroy);
  ExitPhase();
  EndDescendants();
  metrics_.Close();
  return ExitStatus();
}

bool System::OpenLiveView() {
  std::string error;
  if (!live_.controlPath.empty() && !control_.Open(live_.controlPath, epoll_, &error)) {
    Report("cannot listen at " + live_.controlPath + ": " + error);
    return false;
  }
  if (live_.metrics.port < 0) return true;
  metrics::Address bound;
  if (!metrics_.Open(live_.metrics, epoll_, &bound, &error)) {
    Report("cannot serve metrics at " + metrics::AddressText(live_.metrics) + ": " + error);
    return false;
  }
  // A port the system picked is known only now.
  if (live_.metrics.port == 0) {
    Report("serves metrics at http://" + metrics::AddressText(bound) + "/metrics");
  }
  return true;
}

int System::ExitStatus() const {
  if (bootMistake_) return BootMistakeStatus;
  // Every object that was started has been reaped: what is left never
  // started. A dead object that a restart replaced counts as its restart
  // ends; one whose restart never came fails the run.
  bool clean = !startFailed_ && !deadFailed_ && NextRestartAt() == HUGE_VAL;
  for (const auto& entry : objects_.All()) {
    if (entry.second.pid < 0) clean = false;
  }
  return clean ? 0 : 1;
}

bool System::SetUpSignals() {
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &watched, &savedMask_) != 0) return false;
  launcher_.SetChildMask(savedMask_);
  signalFd_ = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd_ < 0) {
    sigprocmask(SIG_SETMASK, &savedMask_, nullptr);
    return false;
  }
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;
  if (epoll_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, signalFd_, &event) != 0) return false;
  objects_.SetEpoll(epoll_);
  // A write to a link whose object has gone must fail, not end objrun.
  signal(SIGPIPE, SIG_IGN);
  return true;
}

bool System::StartObjects() {
  for (auto& entry : objects_.All()) {
    if (!StartObject(&entry.second)) {
      startFailed_ = true;
      return false;
    }
  }
  return true;
}

bool System::StartObject(Object* object) {
  ObjectLauncher::Launched made;
  const bool launched =
      launcher_.Launch(object->oid, object->path, object->placement, Describe(object->oid), &made);
  // The pages made before a failure stay with the object that never ran.
  object->counters = std::move(made.counters);
  object->table = std::move(made.table);
  if (!launched) return false;
  object->link = std::move(made.link);
  object->pid = made.pid;
  object->startedAt = Now();
  objects_.Watch(object);
  return true;
}

void System::LifecyclePhase(Phase phase) {
  const bool* interrupt = shuttingDown_ ? &forceRequested_ : &stopRequested_;
  const bool ending = phase == Phase::Stop || phase == Phase::Destroy;
  for (Object* object : objects_.InFileOrder()) {
    if (*interrupt) return;
    if (object->link == nullptr || object->gone) continue;
    // A run stopped early stops only the objects it had begun.
    if (ending && !object->lifecycle.WasSent(Phase::Init)) continue;
    Lifecycle(object, phase, interrupt, HUGE_VAL);
  }
}

void System::Lifecycle(Object* object, Phase phase, const bool* interrupt, double until) {
  object->lifecycle.Sent(phase);
  objects_.Send(object, wire::KindLifecycle, lifecycle::SelectorOf(phase));
  const double waitEnd = Now() + times_.waitSeconds;
  bool answered = Pump(
      std::min(waitEnd, until), [object] { return !object->lifecycle.AwaitsAny() || object->gone; },
      interrupt);
  if (!answered && !*interrupt && Now() >= waitEnd) {
    Report(Describe(object->oid) + " did not answer " + lifecycle::Name(phase) + " within " +
           SecondsText(times_.waitSeconds) + " s");
  }
  object->lifecycle.StopWaiting();
}

void System::ConnectPhase() {
  if (stopRequested_) return;
  systemCalls_.ConnectAll();
  bool settled = Pump(
      Now() + times_.waitSeconds, [this] { return systemCalls_.ConnectionsSettled(); },
      &stopRequested_);
  if (!settled && !stopRequested_) systemCalls_.ReportUnsettled(SecondsText(times_.waitSeconds));
}

void System::RunPhase() {
  if (stopRequested_) return;
  double deadline = times_.forSeconds < 0 ? HUGE_VAL : Now() + times_.forSeconds;
  if (times_.idleSeconds >= 0) {
    RunUntilIdle(deadline);
  } else {
    while (!stopRequested_ && !AllEnded() && Now() < deadline) {
      // Woken for the next restart, and at once when a death brings one
      // nearer.
      const double until = std::min(deadline, NextRestartAt());
      Pump(
          until, [this, until] { return AllEnded() || NextRestartAt() < until; }, &stopRequested_);
      RestartDue(deadline);
    }
  }
  if (runEnd_ == RunEnd::Idle) return;
  runEnd_ = stopRequested_ ? RunEnd::Signal : AllEnded() ? RunEnd::AllEnded : RunEnd::ForOver;
}

// Idle: no datagram moved on any link for idleSeconds, none is on its way
// (see ObjectLink::InTransit), and no object is inside an entry (its
// counter page says so). An object that has not read its message yet is
// about to be inside an entry.
void System::RunUntilIdle(double deadline) {
  const double idle = times_.idleSeconds;
  const double recheck = std::max(std::min(TransitRecheckSeconds, idle), 0.001);
  // When a message last moved: on a link (the table keeps the time) or,
  // seen at a look, on a channel.
  double lastMoved = Now();
  double checkAt = lastMoved + idle;
  for (;;) {
    // A restart waiting for its back-off wakes the loop, but keeps no run
    // from going idle.
    const double until = std::min({deadline, checkAt, NextRestartAt()});
    if (Pump(
            until, [this, until] { return AllEnded() || NextRestartAt() < until; },
            &stopRequested_)) {
      if (AllEnded()) return;
      continue;
    }
    if (stopRequested_ || Now() >= deadline) return;
    RestartDue(deadline);
    if (stopRequested_ || AllEnded()) return;
    double now = Now();
    if (now >= deadline) return;
    lastMoved = std::max(lastMoved, objects_.LastMoved());
    // Messages between objects move on their channels, unseen by the links.
    SystemCalls::ChannelState channels = systemCalls_.Channels();
    bool moved = channels.progress != channelProgress_;
    channelProgress_ = channels.progress;
    if (moved || channels.inTransit || objects_.AnyInTransit()) {
      lastMoved = now;
      checkAt = now + recheck;
    } else if (now >= lastMoved + idle) {
      runEnd_ = RunEnd::Idle;
      return;
    } else {
      checkAt = lastMoved + idle;
    }
  }
}

void System::ExitPhase() {
  // Whoever has died already is reported as such, not as told to exit.
  ReapChildren();
  for (auto& entry : objects_.All()) {
    Object& object = entry.second;
    if (object.link == nullptr || object.gone || object.reaped) continue;
    object.exitRequested = true;
    objects_.Send(&object, wire::KindExit, 0);
  }
  Pump(
      Now() + times_.waitSeconds, [this] { return objects_.AllReaped(); }, &forceRequested_);
  for (auto& entry : objects_.All()) {
    Object& object = entry.second;
    if (object.pid < 0 || object.reaped) continue;
    Report(Describe(object.oid) +
           (forceRequested_
                ? " is being stopped at once; killed"
                : " did not exit within " + SecondsText(times_.waitSeconds) + " s; killed"));
    object.killed = true;
    kill(object.pid, SIGKILL);
    int status = 0;
    while (waitpid(object.pid, &status, 0) < 0 && errno == EINTR) {
    }
    Reaped(&object, status);
  }
}

void System::EndDescendants() {
  int ended = 0;
  const double deadline = Now() + times_.waitSeconds;
  for (;;) {
    // Killing one hands its own children to objrun: look again until no
    // child is left.
    for (pid_t child : Children()) kill(child, SIGKILL);
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      ++ended;
      continue;
    }
    if (pid < 0 && errno != EINTR) break;  // ECHILD: none left
    if (Now() >= deadline) {
      Report("cannot end the processes left behind by the objects within " +
             SecondsText(times_.waitSeconds) + " s");
      break;
    }
    // A killed child becomes reapable a moment later; SIGCHLD tells when.
    pollfd child{signalFd_, POLLIN, 0};
    poll(&child, 1, 10);
    signalfd_siginfo info;
    while (read(signalFd_, &info, sizeof(info)) == sizeof(info)) {
    }
  }
  if (ended > 0) {
    Report("ended " + std::to_string(ended) + (ended == 1 ? " process" : " processes") +
           " left behind by the objects");
  }
}

bool System::Pump(double deadline, const std::function<bool()>& done, const bool* interrupt) {
  epoll_event events[64];
  for (;;) {
    if (done()) return true;
    if (*interrupt) return false;
    double now = Now();
    if (now >= deadline) return false;
    int timeout = -1;
    // The control socket's clients have their time too; it ends no wait.
    double wake = std::min(deadline, control_.NextDeadline());
    if (wake < HUGE_VAL) {
      timeout = static_cast<int>(std::min(std::ceil(std::max(wake - now, 0.0) * 1000.0), 1e9));
    }
    int ready = epoll_wait(epoll_, events, 64, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      Report(std::string("epoll_wait failed: ") + std::strerror(errno));
      return false;
    }
    bool signals = false;
    for (int i = 0; i < ready; ++i) {
      uint64_t tag = events[i].data.u64;
      if (tag == 0) {
        signals = true;
        continue;
      }
      // Before the control socket's, whose tags are all those above it.
      if (tag == MetricsServer::Tag) {
        metrics_.Serve([this] { return metrics::Exposition(Status()); });
        continue;
      }
      if (ControlSocket::Owns(tag)) {
        control_.Handle(
            tag, events[i].events, [this](const std::string& request) { return Answer(request); },
            Now());
        continue;
      }
      Object* object = objects_.Find(static_cast<OID>(tag));
      // Closed by an earlier event of this pass.
      if (object == nullptr || object->link == nullptr) continue;
      uint32_t happened = events[i].events;
      if ((happened & EPOLLOUT) != 0) objects_.Flush(object);
      if ((happened & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) ServeLink(object);
    }
    if (signals) ReadSignals();
    control_.Expire(Now());
  }
}

void System::ServeLink(Object* object) {
  for (int i = 0; i < ReadsPerTurn && object->link != nullptr; ++i) {
    switch (object->link->Receive(&datagram_)) {
      case ObjectLink::Receipt::Message:
        objects_.Moved();
        systemCalls_.Handle(object->oid, &datagram_);
        break;
      case ObjectLink::Receipt::Nothing:
        return;
      case ObjectLink::Receipt::Closed:
        LinkClosed(object);
        return;
    }
  }
}

void System::ReadSignals() {
  signalfd_siginfo info;
  while (read(signalFd_, &info, sizeof(info)) == sizeof(info)) {
    if (info.ssi_signo == SIGCHLD) continue;
    Report(std::string(strsignal(static_cast<int>(info.ssi_signo))) +
           (shuttingDown_ ? ": stopping the objects at once" : ": stopping the run"));
    if (shuttingDown_) {
      forceRequested_ = true;
    } else {
      stopRequested_ = true;
    }
  }
  ReapChildren();
}

void System::ReapChildren() {
  // Every child: processes that the objects started come to objrun when
  // their parent ends, and are reaped here without a word.
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    if (Object* object = objects_.FindUnreaped(pid)) Reaped(object, status);
  }
}

void System::Reaped(Object* object, int status) {
  object->reaped = true;
  object->waitStatus = status;
  // What the object sent before it ended still counts; what a process it
  // started sends on its link afterwards does not. The drain is bounded by
  // what the socket held at this moment.
  if (object->link != nullptr) object->link->EndAtQueued();
  while (object->link != nullptr) {
    ObjectLink::Receipt receipt = object->link->Receive(&datagram_);
    if (receipt != ObjectLink::Receipt::Message) {
      if (object->link->WrittenAfterEnd()) {
        Report(Describe(object->oid) + " has ended; what comes on its link after that is dropped");
      }
      LinkClosed(object);
      break;
    }
    systemCalls_.Handle(object->oid, &datagram_);
  }
  if (object->killed) {
    // Reported when objrun killed it.
  } else if (!object->exitRequested) {
    Report(Describe(object->oid) + " died on its own: " + WaitStatusText(status));
  } else if (!CleanEnd(status)) {
    Report(Describe(object->oid) + " " + WaitStatusText(status));
  }
  MarkGone(object);
  const bool failed = object->killed || !CleanEnd(status);
  bool restarts = false;
  if (!object->killed && !object->exitRequested && failed) restarts = ScheduleRestart(object);
  // Unless a restart takes its place, it fails the run (decided here: the
  // object itself is forgotten soon).
  if (failed && !restarts) deadFailed_ = true;
}

bool System::ScheduleRestart(Object* object) {
  const RestartPolicy& policy = boot_.objects[object->line].restart;
  // At the run's end a dead object stays dead.
  if (!policy.onFailure || shuttingDown_ || stopRequested_) return false;
  Revival& revival = revivals_[object->line];
  const double scale = times_.restartScale;
  if (Now() - object->startedAt >= policy.livedSeconds * scale) {
    revival.inARow = 0;
    revival.backoff = FirstBackoffSeconds * scale;
  }
  if (revival.inARow >= policy.most) {
    Report(Describe(object->oid) + " stays dead: restarted " + std::to_string(revival.inARow) +
           (revival.inARow == 1 ? " time" : " times") +
           " in a row, the most its restart line allows");
    return false;
  }
  revival.dead = object->oid;
  revival.deadRestarts = object->restarts;
  revival.deadStatus = object->waitStatus;
  revival.dueAt = Now() + revival.backoff;
  return true;
}

double System::NextRestartAt() const {
  double next = HUGE_VAL;
  for (const Revival& revival : revivals_) next = std::min(next, revival.dueAt);
  return next;
}

void System::RestartDue(double until) {
  // Between two passes nothing holds an Object: the dead can go.
  objects_.ForgetGone();
  for (size_t line = 0; line < revivals_.size(); ++line) {
    if (stopRequested_) return;
    if (revivals_[line].dueAt > Now()) continue;
    revivals_[line].dueAt = HUGE_VAL;
    Restart(line, until);
  }
}

void System::Restart(size_t line, double until) {
  Revival& revival = revivals_[line];
  ++revival.inARow;
  const double waited = revival.backoff;
  revival.backoff = std::min(waited * 2, MostBackoffSeconds * times_.restartScale);
  // A new object, with a new id (ObjectTable::Add).
  Object& fresh = objects_.Add(line);
  fresh.restarts = revival.deadRestarts + 1;
  if (!StartObject(&fresh)) return;  // reported; it stays dead (pid -1)
  Report(objects_.DescribeOf(revival.dead, line) + " restarted as object " +
         std::to_string(fresh.oid) + " (pid " + std::to_string(fresh.pid) +
         ") after a back-off of " + SecondsText(waited) + " s, " + std::to_string(revival.inARow) +
         " of " + std::to_string(boot_.objects[line].restart.most) + " restarts in a row; it had " +
         HadDied(revival.deadStatus));
  // As at boot, each step awaited; a death on the way ends it (and may
  // bring the next restart).
  Lifecycle(&fresh, Phase::Init, &stopRequested_, until);
  if (fresh.gone || stopRequested_ || Now() >= until) return;
  systemCalls_.ConnectObject(fresh.oid);
  const double settleEnd = Now() + times_.waitSeconds;
  bool settled = Pump(
      std::min(settleEnd, until),
      [this, &fresh] { return fresh.gone || systemCalls_.ConnectionsSettled(fresh.oid); },
      &stopRequested_);
  if (fresh.gone || stopRequested_ || Now() >= until) return;
  if (!settled) systemCalls_.ReportUnsettled(SecondsText(times_.waitSeconds), fresh.oid);
  Lifecycle(&fresh, Phase::Start, &stopRequested_, until);
}

bool System::AllEnded() const { return objects_.AllReaped() && NextRestartAt() == HUGE_VAL; }

void System::LinkClosed(Object* object) {
  objects_.CloseLink(object);
  // A process that is ending closes its link before the rest of its
  // descriptors (its ends of its channels among them): it is gone once it
  // has been reaped, so that its peers see their channels hang up before
  // objrun tells them anything more. (One that closed its link and lives
  // on is waited for like one that does not answer.)
  if (object->reaped || object->pid < 0) MarkGone(object);
}

void System::MarkGone(Object* object) {
  if (object->gone) return;
  object->gone = true;
  // Its row first: what it registered and its channels are forgotten next.
  Freeze(object);
  systemCalls_.ObjectGone(object->oid, !object->exitRequested);
}

void System::Freeze(Object* object) {
  objects_.Bury(object, {Row(*object), object->line, LostRows(*object)});
}

std::string System::StateOf(const Object& object) const {
  if (object.pid < 0) return "not started";
  if (object.reaped) {
    return object.killed || WIFSIGNALED(object.waitStatus) ? "killed" : "exited";
  }
  if (object.gone) return "ending";
  if (shuttingDown_) return "stopping";
  if (!object.lifecycle.WasSent(Phase::Start) || object.lifecycle.Awaits(Phase::Start)) {
    return "starting";
  }
  return "running";
}

status::ObjectRow System::Row(const Object& object) const {
  status::ObjectRow row;
  row.id = object.oid;
  row.name = object.path.substr(object.path.rfind('/') + 1);
  row.services = systemCalls_.PrefixesOf(object.oid);
  row.pid = object.pid;
  row.state = StateOf(object);
  row.restarts = object.restarts;
  if (object.counters != nullptr) {
    row.counted = true;
    const uint64_t backlog =
        uint64_t{PeerChannel::MaxBacklog} * systemCalls_.ChannelsOf(object.oid);
    row.counts =
        object.counters->Object(static_cast<uint32_t>(std::min<uint64_t>(backlog, UINT32_MAX)));
  }
  return row;
}

std::vector<status::LostRow> System::LostRows(const Object& object) const {
  std::vector<status::LostRow> rows;
  if (object.counters == nullptr) return rows;
  const counters::LostView lost = object.counters->Lost();
  for (const counters::LostObserver& observer : lost.observers) {
    rows.push_back({object.oid, false, {observer.oid, observer.selector}, observer.count});
  }
  if (lost.other.value != 0) rows.push_back({object.oid, true, {0, 0}, lost.other});
  return rows;
}

status::Snapshot System::Status() const {
  status::Snapshot snapshot;
  // The dead as they were at their death, the others as they are now, by id.
  for (const ObjectTable::DeadObject& dead : objects_.Dead()) {
    snapshot.objects.push_back(dead.row);
  }
  for (const auto& entry : objects_.All()) {
    if (!entry.second.gone) snapshot.objects.push_back(Row(entry.second));
  }
  std::sort(snapshot.objects.begin(), snapshot.objects.end(),
            [](const status::ObjectRow& a, const status::ObjectRow& b) { return a.id < b.id; });
  snapshot.moreDead = objects_.MoreDead();
  snapshot.lastId = objects_.LastOid();
  snapshot.connections = ConnectionRows();
  snapshot.regions = systemCalls_.Regions().Rows();
  for (const ObjectTable::DeadObject& dead : objects_.Dead()) {
    snapshot.lost.insert(snapshot.lost.end(), dead.lost.begin(), dead.lost.end());
  }
  for (const auto& entry : objects_.All()) {
    if (entry.second.gone) continue;
    std::vector<status::LostRow> rows = LostRows(entry.second);
    snapshot.lost.insert(snapshot.lost.end(), rows.begin(), rows.end());
  }
  // By object id, as the objects table; each object's rows in its page's order.
  std::stable_sort(
      snapshot.lost.begin(), snapshot.lost.end(),
      [](const status::LostRow& a, const status::LostRow& b) { return a.object < b.object; });
  std::vector<status::RegionRow> rings = RingRows();
  snapshot.regions.insert(snapshot.regions.end(), rings.begin(), rings.end());
  for (const auto& entry : objects_.All()) {
    const Object& object = entry.second;
    if (object.table != nullptr) snapshot.published.push_back({object.oid, object.table->Table()});
  }
  status::LabelRegions(&snapshot);
  return snapshot;
}

std::vector<status::ConnectionRow> System::ConnectionRows() const {
  std::vector<status::ConnectionRow> rows;
  for (const Connection& connection : systemCalls_.Connections()) {
    // objrun's own slot: the index of the connect line.
    const BootConnect& line = boot_.connects[connection.slot];
    status::ConnectionRow row{line.subject, line.observer, {}};
    const Object* subject = objects_.Find(connection.subject.oid);
    const counters::CounterView* page = subject == nullptr ? nullptr : subject->counters.get();
    // A subject's queue is bounded by its observer's maxQueue, which only
    // the two objects know: any 32-bit count may be true.
    if (page != nullptr) row.counts = page->Connection(connection.slot, UINT32_MAX);
    rows.push_back(row);
  }
  return rows;
}

std::vector<status::RegionRow> System::RingRows() const {
  std::vector<status::RegionRow> rows;
  for (const auto& ring : systemCalls_.Rings()) {
    status::RegionRow row;
    row.size = static_cast<uint32_t>(channel::Bytes);
    row.holders = {ring.first, ring.second};
    row.what =
        "rings of the channel " + std::to_string(ring.first) + "-" + std::to_string(ring.second);
    rows.push_back(row);
  }
  return rows;
}

std::string System::Answer(const std::string& request) const {
  status::Request asked;
  if (!status::ParseRequest(request, &asked)) {
    return "error: unknown request; objects, connections, regions or a published table, and "
           "json\n";
  }
  return status::Render(Status(), asked);
}

void System::ReportStatus() const {
  switch (runEnd_) {
    case RunEnd::NotBegun:
      Report("the run phase did not begin");
      break;
    case RunEnd::Signal:
      Report("the run phase ended: a signal stopped it");
      break;
    case RunEnd::AllEnded:
      Report("the run phase ended: every object had ended");
      break;
    case RunEnd::ForOver:
      Report("the run phase ended: its " + SecondsText(times_.forSeconds) + " s (--for) were over");
      break;
    case RunEnd::Idle:
      Report("the run phase ended: idle for " + SecondsText(times_.idleSeconds) + " s (--idle)");
      break;
  }
  // The tables as objrun status prints them, with nothing before each
  // line: the header line above says whose they are.
  const std::string tables = status::Render(Status(), status::Request{});
  os::WriteAll(STDERR_FILENO, tables.data(), tables.size());
}
