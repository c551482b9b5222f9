// One run of objrun: starts the boot file's objects, each as its own
// process with its own link, drives their lifecycle, serves their messages
// (through SystemCalls) and reaps them.
//
// One thread and one epoll loop serve every link from the first moment, so
// an object may call the system already from its static constructors. The
// interest set is kept as links come and go (and as their backlogs fill and
// empty), not rebuilt at every pass.
//
// An object whose boot line asks for it ("restart on-failure") is started
// again when it dies: as a new object, with the next id, in the run phase,
// after a back-off (docs/objrun.md, "Restarts").
#ifndef OBJRUN_SYSTEM_H_
#define OBJRUN_SYSTEM_H_

#include <sys/types.h>

#include <cmath>
#include <csignal>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "objrun/boot_file.h"
#include "objrun/control_socket.h"
#include "objrun/lifecycle.h"
#include "objrun/metrics_server.h"
#include "objrun/object_launcher.h"
#include "objrun/object_link.h"
#include "objrun/object_table.h"
#include "objrun/status_tables.h"
#include "objrun/system_calls.h"
#include "platform/transport/counter_page.h"
#include "platform/transport/table_page.h"

struct RunTimes {
  double forSeconds;   // how long the run lasts after Start; < 0: no limit
  double waitSeconds;  // for each lifecycle answer, the handshakes, the exits
  double idleSeconds;  // the run ends once nothing moved for this long; < 0: never
  // Every time of a restart (its back-off, the life that starts a new row)
  // is multiplied by this: OBJRUN_RESTART_SCALE, for tests.
  double restartScale = 1;
};

// The live view of the run (objrun status, --report).
struct LiveView {
  // --metrics: where the view is served for Prometheus; port -1: nowhere.
  metrics::Address metrics;

  std::string controlPath;  // the control socket; empty: none
  bool report = false;      // the status tables on standard error when the run phase ends
};

class System {
 public:
  // `regionLimit`: the most regions one object may have in objrun.
  System(const BootFile& boot, const RunTimes& times, uint32_t regionLimit,
         const LiveView& live = LiveView{});
  ~System();
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  // A boot mistake found once every object has finished Init (a connect
  // line naming a service no object registered): the run ends before
  // Start with this status, the status of a bad boot file.
  static constexpr int BootMistakeStatus = 2;

  // The back-off before a restart: the first, doubled at each restart in
  // a row up to the most (times RunTimes::restartScale).
  static constexpr double FirstBackoffSeconds = 0.1;
  static constexpr double MostBackoffSeconds = 5;

  // The whole run. 0 when every object ended cleanly (exit status 0; one
  // that died and was restarted counts as its restart ends),
  // BootMistakeStatus after a boot mistake, else 1.
  int Run();

  // What objrun knows of the run now, for the status tables.
  status::Snapshot Status() const;

 private:
  using Object = ObjectTable::Object;

  // What a restart line's object has been through (one for each object
  // line of the boot file; unused without a restart line).
  struct Revival {
    uint32_t inARow = 0;      // restarts since it last lived its line's SECONDS
    double backoff = 0;       // before the next restart
    double dueAt = HUGE_VAL;  // the next restart; HUGE_VAL: none waits
    // The object that the next restart replaces, which may have been
    // forgotten by then: its restart count and how it ended.
    OID dead = 0;
    uint32_t deadRestarts = 0;
    int deadStatus = 0;
  };

  // Why the run phase ended, for --report.
  enum class RunEnd { NotBegun, Signal, AllEnded, ForOver, Idle };

  bool SetUpSignals();
  // The control socket and the metrics server, those asked for; false,
  // with a line, when one cannot be had.
  bool OpenLiveView();
  // What Run answers once the run is over.
  int ExitStatus() const;
  bool StartObjects();
  bool StartObject(Object* object);
  // Sends every object `phase`, in file order, each answer awaited.
  void LifecyclePhase(lifecycle::Phase phase);
  // Sends `object` lifecycle message `phase` and waits for its answer
  // (at most waitSeconds, and not past `until`) unless `interrupt` is set.
  void Lifecycle(Object* object, lifecycle::Phase phase, const bool* interrupt, double until);
  void ConnectPhase();
  void RunPhase();
  // The run phase under --idle.
  void RunUntilIdle(double deadline);
  void ExitPhase();

  // `object` has died on its own, by a signal or an exit status other
  // than 0: when its line asks for it and the run is not ending, a restart
  // waits for its back-off; after the most restarts in a row it stays dead
  // (and says so). True when a restart waits.
  bool ScheduleRestart(Object* object);
  // When the next restart is due (monotonic seconds); HUGE_VAL: none.
  double NextRestartAt() const;
  // Makes every restart that is due, unless the run is stopping; none
  // waits past `until` (the end of the run phase).
  void RestartDue(double until);
  // Starts the object of boot line `line` again in place of the dead one:
  // Init, its connect lines, Start.
  void Restart(size_t line, double until);
  // Every object has been reaped and no restart waits: the run is over.
  bool AllEnded() const;
  // Kills every process left that the objects started (objrun is their
  // subreaper, so all of them end up its children) and reaps them.
  void EndDescendants();

  // Serves every link until `done` holds, `deadline` (monotonic seconds)
  // passes or `interrupt` is set. True when `done` held.
  bool Pump(double deadline, const std::function<bool()>& done, const bool* interrupt);
  void ServeLink(Object* object);
  void ReadSignals();
  void ReapChildren();
  void Reaped(Object* object, int status);
  void LinkClosed(Object* object);
  // Deals with what the object held in the run (SystemCalls::ObjectGone),
  // once: its row goes to the dead ones, frozen, and its pages are
  // unmapped.
  void MarkGone(Object* object);
  // Keeps `object`'s row as it is now among the dead ones
  // (ObjectTable::Bury), and lets go of its pages.
  void Freeze(Object* object);
  // "starting", "running", "stopping", "ending", "exited", "killed".
  std::string StateOf(const Object& object) const;
  // Its row of the objects table now.
  status::ObjectRow Row(const Object& object) const;
  // Its rows of the lost notifications now, from its page.
  std::vector<status::LostRow> LostRows(const Object& object) const;
  // The connections table's rows now, and the rows of the channels' rings
  // for the regions table.
  std::vector<status::ConnectionRow> ConnectionRows() const;
  std::vector<status::RegionRow> RingRows() const;
  // The control socket's answer to `request`.
  std::string Answer(const std::string& request) const;
  // Why the run phase ended, then the tables, on standard error (--report).
  void ReportStatus() const;

  // "object 2 (path)".
  std::string Describe(OID oid) const { return objects_.Describe(oid); }

  BootFile boot_;
  RunTimes times_;
  LiveView live_;
  ObjectLauncher launcher_;
  ControlSocket control_;
  MetricsServer metrics_;
  // The objects that run, and the dead ones until ObjectTable::ForgetGone,
  // which is called only where nothing holds an Object (the waits do):
  // between the passes of the run phase.
  ObjectTable objects_;
  // An object died that does not count as ended cleanly (killed, or not
  // exit status 0) and that no restart replaces.
  bool deadFailed_ = false;
  std::vector<Revival> revivals_;  // by boot line
  SystemCalls systemCalls_;
  Datagram datagram_;
  int signalFd_ = -1;
  int epoll_ = -1;  // the signals (tag 0) and every open link (tag: its oid)
  sigset_t savedMask_;
  bool stopRequested_ = false;   // SIGINT/SIGTERM before the shutdown
  bool forceRequested_ = false;  // SIGINT/SIGTERM during the shutdown
  bool shuttingDown_ = false;
  bool startFailed_ = false;
  bool bootMistake_ = false;  // the objects get Destroy and exit, never Start or Stop
  RunEnd runEnd_ = RunEnd::NotBegun;
  uint64_t channelProgress_ = 0;  // SystemCalls::Channels().progress when last looked at
};

#endif  // OBJRUN_SYSTEM_H_
