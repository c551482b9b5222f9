// objrun: the system process of the host runtime. Boots the objects of a
// boot file, each as its own process, and runs them until a signal, until
// every object has exited, for a given time, or until it goes idle.
#include <sys/resource.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "objrun/boot_file.h"
#include "objrun/control_socket.h"
#include "objrun/metrics.h"
#include "objrun/metrics_server.h"
#include "objrun/object_launcher.h"
#include "objrun/report.h"
#include "objrun/status_tables.h"
#include "objrun/system.h"
#include "platform/os/decimal.h"
#include "platform/os/launch.h"

namespace {

constexpr int UsageError = 2;
// How long objrun waits for an answer, the handshakes and the exits, unless
// OBJRUN_WAIT_SECONDS says otherwise.
constexpr double DefaultWaitSeconds = 5;

// Every form and option, at the head of --help and after a usage error.
const char Synopsis[] =
    "usage: objrun BOOTFILE [--for SECONDS] [--idle SECONDS] [--regions N]\n"
    "                       [--control SOCKET] [--report] [--spin MICROSECONDS]\n"
    "                       [--metrics [ADDRESS:]PORT]\n"
    "       objrun status SOCKET [objects|connections|regions|lost|NAME] [--all]\n"
    "                            [--json]\n"
    "       objrun status --help\n"
    "       objrun --help | --version\n";

// The status form alone, at the head of objrun status --help.
const char StatusSynopsis[] =
    "usage: objrun status SOCKET [objects|connections|regions|lost|NAME] [--all]\n"
    "                            [--json]\n";

const char Help[] =
    "\n"
    "Runs the objects of BOOTFILE, each as its own process, with objrun as their\n"
    "system: it hands out object ids and shared memory region ids, is the service\n"
    "manager, and joins every connected pair of objects by a channel of their own,\n"
    "on which their messages travel without objrun.\n"
    "\n"
    "The boot file has one directive a line; \"#\" starts a comment and blank lines\n"
    "are ignored:\n"
    "  object  PATH              start the executable PATH (relative to the boot\n"
    "                            file's folder); ids are 1, 2, ... in file order\n"
    "  connect SUBJECT OBSERVER  connect the subject service SUBJECT (a name ending\n"
    "                            in \".S\") to the observer service OBSERVER (ending\n"
    "                            in \".O\"); names have at most 127 characters\n"
    "A bad line (unknown directive, wrong number of words, an object file that is\n"
    "missing or not executable, a wrong or too long service name) is reported with\n"
    "the file and line, and nothing is started.\n"
    "The region manager, shmmgr, is one such object and takes no options: its\n"
    "banner (\"--- SharedMemMgr::SharedMemMgr()\") comes from its construction when\n"
    "its process starts, before Init.\n"
    "\n"
    "A run: every object is started in file order, then sent Init (in file order,\n"
    "each answer awaited); then every connect line is connected; then Start.\n"
    "A connect line that names a service no object registered during Init is a\n"
    "mistake of the boot file: objrun reports each such line with its file and\n"
    "line, the name, and the closest registered name when one is close (\"did you\n"
    "mean\"), connects nothing, sends the objects Destroy and exit without Start,\n"
    "and exits with status 2.\n"
    "The run lasts until SIGINT or SIGTERM, until every object has exited, or for\n"
    "--for SECONDS (a decimal number, counted from the end of Start). With --idle\n"
    "SECONDS it ends as soon as it has gone idle: no message moved for that long,\n"
    "none is on its way (every message sent has been read by its object, and\n"
    "objrun has read every message sent to it), and no object is inside an entry;\n"
    "--for stays the upper bound. Then Stop, Destroy and exit go to every object\n"
    "and objrun waits for them (an object that does not exit within 5 s is\n"
    "killed); any process an object started that is still there is killed then\n"
    "too. An object that dies on its own is reported, and its peers are\n"
    "disconnected; the others keep running. When objrun is killed, its objects\n"
    "are killed with it.\n"
    "\n"
    "Every shared memory region is a descriptor that objrun holds. One object may\n"
    "have at most N regions in objrun at a time (--regions N; by default objrun's\n"
    "descriptor limit, raised to the hard limit, less 32 and 3 per object, shared\n"
    "evenly among the objects). A region counts against its creator until it is\n"
    "released: when its creator has deleted it or ended, no other object holds it,\n"
    "and no object that held it may still name it on a channel to a peer. A region\n"
    "beyond the limit is refused.\n"
    "\n"
    "Every wait (a lifecycle answer, the handshakes of the connect lines, the exits)\n"
    "lasts at most 5 s, or OBJRUN_WAIT_SECONDS from the environment.\n"
    "\n"
    "The objects share objrun's standard output; objrun writes only to standard\n"
    "error, but for this text (--help) and its version (--version: the version of\n"
    "the SharedMemMgr package it came with).\n"
    "\n"
    "Exit status: 0 when every object ended with status 0; 1 when one did not (or\n"
    "could not be started); 2 for a bad command line or boot file, a connect line\n"
    "naming a service no object registered among them.\n";

// The live view: --control on the run's side, the status form that asks
// it; told after the rest of --help, and by objrun status --help.
const char LiveViewHelp[] =
    "\n"
    "The live view: with --control SOCKET objrun listens on a Unix socket at that\n"
    "path (mode 0600; removed when objrun ends; it replaces nothing but a socket\n"
    "of its user that nobody listens on). \"objrun status SOCKET\" asks it and prints\n"
    "its tables: objects (id, name, the first parts of its service names, pid,\n"
    "state, data messages sent, received, dropped, waiting in its backlogs, and its\n"
    "messages to and from objrun), connections (subject, observer, ready,\n"
    "notifications queued, sent, skipped, dropped), regions (id, size, creator,\n"
    "allowed, the objects that map it now, what it is as far as objrun knows: a\n"
    "registered region and its key, a held request, a channel's rings), lost\n"
    "(notifications a subject was set for an observer it is not connected to, by\n"
    "object and observer: the manager's answers to a requester without its connect\n"
    "line from SharedMemMgr.SendRegion), and each table an object published, as\n"
    "the manager's \"registry\" (per key: region, size, registrar, times replaced,\n"
    "requests held and the oldest 8 requesters, answers sent; the keys with nothing\n"
    "are left out, and counted, but with --all). A table's name (NAME: a published\n"
    "one's) prints that one alone, --json prints one JSON document instead. The\n"
    "counts are the objects' own: a value beyond its bound shows as \"?\" (null),\n"
    "one not reported yet as \"-\". status exits 1 when the socket cannot be\n"
    "reached, nobody published NAME,\n"
    "or its answer is over 16 MiB or not whole within 5 s. --report prints the\n"
    "same tables on standard error once, when the run phase ends (before Stop),\n"
    "after one line that says why it ended (--idle, --for, every object ended, a\n"
    "signal), as status prints them. \"objrun status --help\" prints this\n"
    "paragraph alone.\n";

// How objects wait and where they run: --spin and the boot file's lines
// for one object, told after the rest of --help.
const char PlacementHelp[] =
    "\n"
    "Waiting and placement: objrun BOOTFILE --spin MICROSECONDS gives every object\n"
    "a spin budget (0 to 1000000; default 0: block at once). An object with nothing\n"
    "to read polls its channels (and, every 5 us, its system socket) for up to that\n"
    "long, pausing between polls, before it sleeps: a message within the budget is\n"
    "read with no wake-up. It costs a CPU while it polls, and the budget starts\n"
    "anew after each entry. Two lines after an object line set it for that object:\n"
    "  spin    MICROSECONDS      its own spin budget, in place of --spin\n"
    "  cpu     N                 run its process on CPU N alone (0 to the last CPU)\n"
    "\n"
    "Restarts: a line after an object line asks objrun to start that object again\n"
    "when it dies by a signal or exits with a status other than 0:\n"
    "  restart on-failure [MAX [SECONDS]]\n"
    "The object comes back as a new object with the next id: Init, its connect lines\n"
    "made again, Start. Before each restart objrun waits a back-off of 0.1 s,\n"
    "doubled at each restart in a row up to 5 s; at most MAX restarts in a row\n"
    "(default 5), after which it stays dead; one that lived SECONDS (default 60)\n"
    "starts a new row. The run's end cuts a back-off short; an object that died\n"
    "and came back fails the run only if its last restart does.\n";

// --metrics, told after the rest of --help.
const char MetricsHelp[] =
    "\n"
    "Metrics: objrun BOOTFILE --metrics [ADDRESS:]PORT serves the live view at\n"
    "http://ADDRESS:PORT/metrics in Prometheus's text format (ADDRESS 127.0.0.1\n"
    "unless given; an IPv6 address in brackets, [::1]:9464; PORT 0: one the system\n"
    "picks, which objrun then names on standard error): the objects' counts and\n"
    "states, the connections', the regions by creator and every table titled\n"
    "\"registry\" by key (answers, held, replaced), with its publisher, and the\n"
    "notifications each object lost for an observer it is not connected to. An\n"
    "address that cannot be had ends objrun with status 1 before any object starts.\n";

// A usage error: the problem, every form and option, and where more is told.
int Usage(const std::string& problem) {
  Report(problem + "\n" + Synopsis + "objrun --help tells more");
  return UsageError;
}

// Asked for, not a complaint: on standard output, for a pager or grep.
int Tell(const std::string& text) {
  std::cout << text << std::flush;
  return 0;
}

const char Version[] = "objrun (SharedMemMgr) " SMM_VERSION "\n";

// Accepts a finite decimal number from 0 up that fills the whole text: "1.5" passes, "1.5s" fails
// because `end` stops at the "s". The value may already be overwritten when the answer is false,
// so callers must not use it then.
bool ParseSeconds(const char* text, double* seconds) {
  // strtod reads nothing from an empty text and leaves `end` at its terminator, which the tests
  // below would take for a valid 0.
  if (*text == '\0') return false;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an older error would
  // otherwise make a good number fail.
  errno = 0;
  *seconds = std::strtod(text, &end);
  // isfinite turns away "inf" and "nan", which strtod reads without an error; a number such as
  // 1e999 is caught by errno.
  return errno == 0 && *end == '\0' && std::isfinite(*seconds) && *seconds >= 0;
}

bool ParseCount(const char* text, uint32_t* count) {
  uint64_t value = 0;
  if (!os::ParseDecimal(text, 1, UINT32_MAX, &value)) return false;
  *count = static_cast<uint32_t>(value);
  return true;
}

// --spin MICROSECONDS at argv[*i]: true when it is one, with `problem`
// set when its value is bad.
bool ParseSpinOption(int argc, char** argv, int* i, long* spinMicros, std::string* problem) {
  if (std::string(argv[*i]) != "--spin") return false;
  const long most = static_cast<long>(launch::MaxSpinMicros);
  const std::string wanted = "--spin needs microseconds from 0 to " + std::to_string(most);
  if (*i + 1 == argc) {
    *problem = wanted;
    return true;
  }
  const char* text = argv[++*i];
  uint64_t value = 0;
  if (!os::ParseDecimal(text, 0, static_cast<uint64_t>(most), &value)) {
    *problem = wanted + ", not \"" + text + "\"";
    return true;
  }
  *spinMicros = static_cast<long>(value);
  return true;
}

// Every region is a descriptor held by objrun: allow as many as the system
// lets, and answer that many.
rlim_t RaiseDescriptorLimit() {
  rlimit limit;
  // When the limit cannot be read, this number is assumed for the share that DefaultRegionLimit
  // works out.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlim_t raised = limit.rlim_max;
    limit.rlim_cur = raised;
    // A process may raise its soft limit up to its hard limit without privileges. Should the call
    // fail all the same, rlim_cur holds the value that was wished for, so the limit is read again
    // to answer the one in force.
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0) return raised;
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

// Descriptors objrun keeps for itself: standard streams, the signal
// descriptor, a descriptor arriving with a message, and room to spare.
constexpr rlim_t OwnDescriptors = 32;

// The descriptors left once objrun's own and three per object (its link,
// one arriving from it, and one of the channel descriptors objrun makes
// and hands on) are set aside, shared evenly among the objects: so no
// object can take the descriptors that another needs for its regions.
uint32_t DefaultRegionLimit(rlim_t descriptors, size_t objects) {
  // With 1024 descriptors and 4 objects, 32 + 12 = 44 are set aside and each object may have 980 /
  // 4 = 245 regions. The division rounds down, so the shares together do not exceed what is left.
  rlim_t reserved = OwnDescriptors + 3 * static_cast<rlim_t>(objects);
  // Compared before subtracting because rlim_t is unsigned: 40 descriptors less 44 reserved would
  // wrap to a huge number. In that case the share is 0 and the next line makes it 1.
  rlim_t share = descriptors > reserved ? (descriptors - reserved) / objects : 0;
  if (share < 1) share = 1;
  // An unlimited descriptor limit is a very large rlim_t, which the cast alone would cut to its
  // low 32 bits.
  return share > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(share);
}

// objrun status SOCKET [TABLE] [--json]; TABLE a built-in one or a published one
int Status(int argc, char** argv) {
  std::string socket;
  status::Request request;
  bool named = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return Tell(std::string(StatusSynopsis) + LiveViewHelp);
    if (arg == "--json") {
      request.json = true;
    } else if (arg == "--all") {
      request.all = true;
    } else if (socket.empty()) {
      socket = arg;
    } else if (!named && status::TableNamed(arg, &request)) {
      named = true;
    } else {
      return Usage(
          "status takes a socket, one table (objects, connections, regions, lost or one that an "
          "object published, as registry), --all and --json; not \"" +
          arg + "\"");
    }
  }
  if (socket.empty()) return Usage("status needs the path of a control socket");
  return RunStatusClient(socket, status::RequestLine(request));
}

// What the command line and the environment ask of a run.
struct RunOptions {
  std::string bootPath;
  LiveView live;
  RunTimes times{-1, DefaultWaitSeconds, -1};
  uint32_t regionLimit = 0;  // 0: derived from the descriptor limit
  long spinMicros = 0;
};

// What a step of reading the command line answers: go on reading, or
// main's exit status (a usage error, or --help or --version told).
constexpr int GoOn = -1;

// --for or --idle at argv[*i], with its value, into `seconds`.
int ParseSecondsOption(int argc, char** argv, int* i, double* seconds) {
  const std::string arg = argv[*i];
  if (*i + 1 == argc) return Usage(arg + " needs a number of seconds");
  if (!ParseSeconds(argv[++*i], seconds)) {
    return Usage(arg + " needs a number of seconds, not \"" + argv[*i] + "\"");
  }
  return GoOn;
}

// --metrics at argv[*i], with its value, into `address`.
int ParseMetricsOption(int argc, char** argv, int* i, metrics::Address* address) {
  const std::string wanted =
      "--metrics needs [ADDRESS:]PORT: a port from 0 to 65535, after an IPv4 address or an "
      "IPv6 one in brackets and a colon";
  if (*i + 1 == argc) return Usage(wanted);
  if (!metrics::ParseAddress(argv[++*i], address)) {
    return Usage(wanted + ", not \"" + argv[*i] + "\"");
  }
  std::string why;
  if (!MetricsServer::Built(&why)) return Usage(why);
  return GoOn;
}

// --regions at argv[*i], with its value, into `limit`.
int ParseRegionsOption(int argc, char** argv, int* i, uint32_t* limit) {
  if (*i + 1 == argc) return Usage("--regions needs a number of regions");
  if (!ParseCount(argv[++*i], limit)) {
    return Usage(std::string("--regions needs a number of regions (at least 1), not \"") +
                 argv[*i] + "\"");
  }
  return GoOn;
}

// The word at argv[*i] (and the value after it, for an option that takes
// one) into `options`.
int ParseArgument(int argc, char** argv, int* i, RunOptions* options) {
  const std::string arg = argv[*i];
  std::string spinProblem;
  if (ParseSpinOption(argc, argv, i, &options->spinMicros, &spinProblem)) {
    return spinProblem.empty() ? GoOn : Usage(spinProblem);
  }
  if (arg == "--help" || arg == "-h") {
    return Tell(std::string(Synopsis) + Help + LiveViewHelp + PlacementHelp + MetricsHelp);
  }
  if (arg == "--version") return Tell(Version);
  if (arg == "--for") return ParseSecondsOption(argc, argv, i, &options->times.forSeconds);
  if (arg == "--idle") return ParseSecondsOption(argc, argv, i, &options->times.idleSeconds);
  if (arg == "--control") {
    if (*i + 1 == argc || argv[*i + 1][0] == '\0') {
      return Usage("--control needs the path of a socket");
    }
    options->live.controlPath = argv[++*i];
    return GoOn;
  }
  if (arg == "--metrics") return ParseMetricsOption(argc, argv, i, &options->live.metrics);
  if (arg == "--report") {
    options->live.report = true;
    return GoOn;
  }
  if (arg == "--regions") return ParseRegionsOption(argc, argv, i, &options->regionLimit);
  if (arg.size() > 1 && arg[0] == '-') return Usage("unknown option \"" + arg + "\"");
  if (!options->bootPath.empty()) return Usage("one boot file only, not also \"" + arg + "\"");
  options->bootPath = arg;
  return GoOn;
}

// The times that the environment sets: OBJRUN_WAIT_SECONDS, and
// OBJRUN_RESTART_SCALE, a test seam: every time of a restart (its
// back-off, the life after which a new row of restarts begins) times this
// number.
int ReadEnvironmentTimes(RunTimes* times) {
  const char* wait = std::getenv("OBJRUN_WAIT_SECONDS");
  if (wait != nullptr && !ParseSeconds(wait, &times->waitSeconds)) {
    return Usage(std::string("OBJRUN_WAIT_SECONDS needs a number of seconds, not \"") + wait +
                 "\"");
  }
  const char* scale = std::getenv("OBJRUN_RESTART_SCALE");
  if (scale != nullptr &&
      (!ParseSeconds(scale, &times->restartScale) || !(times->restartScale > 0))) {
    return Usage(std::string("OBJRUN_RESTART_SCALE needs a number above 0, not \"") + scale + "\"");
  }
  return GoOn;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "status") return Status(argc, argv);
  RunOptions options;
  for (int i = 1; i < argc; ++i) {
    const int told = ParseArgument(argc, argv, &i, &options);
    if (told != GoOn) return told;
  }
  if (options.bootPath.empty()) return Usage("no boot file given");
  const int badTime = ReadEnvironmentTimes(&options.times);
  if (badTime != GoOn) return badTime;

  BootFile boot;
  std::string error;
  if (!ReadBootFile(options.bootPath, &boot, &error)) {
    Report(error);
    return UsageError;
  }
  DefaultSpin(options.spinMicros, &boot);
  rlim_t descriptors = RaiseDescriptorLimit();
  uint32_t regionLimit = options.regionLimit;
  if (regionLimit == 0) regionLimit = DefaultRegionLimit(descriptors, boot.objects.size());
  System system(boot, options.times, regionLimit, options.live);
  return system.Run();
}
