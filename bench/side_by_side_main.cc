// main of manager_bench: runs the benchmarks side by side
// (bench/side_by_side.h), then the ratios between figures of this one run,
// with the bound that the direct data path is to meet beside each.
#include <string>

#include "bench/side_by_side.h"

// manager_bench.cc: the runs of another version of the system, when asked.
void RegisterBeforeBenchmarks();

// The program's whole table of ratios is the lambda below, called after the runs on their figures.
// Each row finds its figures by benchmark name with the arguments after the slashes, so a name
// changed where a benchmark is registered must change here too, or its row is left out.
int main(int argc, char** argv) {
  // Registration comes first because RunSideBySide runs the benchmarks: one registered after it
  // would miss the run.
  RegisterBeforeBenchmarks();
  return RunSideBySide(argc, argv, [](Ratios& r) {
    const char* pair = "BM_SeqpacketPingPong/40";
    const char* futex = "BM_FutexPingPong";
    const char* ring = "BM_RingPingPong/0";
    r.Time("seqpacket, polled beside a second socket / seqpacket", "BM_SeqpacketPolledPingPong/40",
           pair);
    r.Time("futex over a memfd / seqpacket", futex, pair);
    r.Time("ring + eventfd / seqpacket", ring, pair);
    r.Time("ring + futex / seqpacket", "BM_RingPingPong/1", pair);
    r.Time("ring + eventfd in edge-triggered epoll / seqpacket", "BM_RingPingPong/2", pair);
    r.Time("ring + eventfd / futex", ring, futex);
    r.Time("notify round trip / seqpacket", "BM_NotifyRoundTrip/4096", pair);
    // The sizes are strings because they are pieces of names: "4096" gives
    // BM_RequestToDelivery/4096. All three sizes must meet the same bound.
    for (const char* size : {"4096", "1048576", "67108864"}) {
      std::string name = std::string("BM_RequestToDelivery/") + size;
      std::string what = std::string("request to delivery ") + size + " / seqpacket";
      r.Time(what.c_str(), name.c_str(), pair, "<= 0.85");
    }
    r.Time("request to delivery 4096 / futex", "BM_RequestToDelivery/4096", futex);
    r.Time("request to delivery 4096 / ring + eventfd", "BM_RequestToDelivery/4096", ring);
    // 16384 times the bytes may cost at most a tenth more time, so this row shows any step whose
    // cost grows with the size.
    r.Time("request to delivery 64 MiB / 4 KiB", "BM_RequestToDelivery/67108864",
           "BM_RequestToDelivery/4096", "<= 1.1");
    for (const char* n : {"4", "16", "64"}) {
      std::string name = std::string("BM_ClosedLoopRequesters/") + n;
      std::string what = std::string("requests/s, N=") + n + " / N=1";
      // The test looks at the first character alone: "64" starts with '6' and gets the bound, "16"
      // starts with '1' and does not. An N such as 6 or 60 added to the list would get it too.
      r.Counter(what.c_str(), "requests_per_s", name.c_str(), "BM_ClosedLoopRequesters/1",
                *n == '6' ? ">= 0.9" : "");
      what = std::string("manager CPU a request, N=") + n + " / N=1";
      // More is worse here, so the bound is an upper one, unlike that of the requests per second.
      r.Counter(what.c_str(), "manager_us_per_req", name.c_str(), "BM_ClosedLoopRequesters/1",
                *n == '6' ? "<= 1.5" : "");
      what = std::string("median latency, N=") + n + " / N=1";
      r.Counter(what.c_str(), "median_us", name.c_str(), "BM_ClosedLoopRequesters/1");
    }
    // The pinned cycles, beside the pinned ping-pongs of the same placement
    // (PLACE 0: two CPUs, 1: one; bench::PlacementOf).
    for (const char* place : {"0", "1"}) {
      const std::string where = *place == '0' ? " (two CPUs)" : " (one CPU)";
      const std::string pinnedPair = std::string("BM_PinnedPingPong/0/") + place;
      const std::string flag = std::string("BM_PinnedPingPong/3/") + place;
      for (const char* size : {"4096", "1048576", "67108864"}) {
        // The last argument, added below, is the spin: "/0" blocks, "/50" spins. Size 4096 on two
        // CPUs with spin is BM_WholeCycle/4096/0/50.
        const std::string cycle = std::string("BM_WholeCycle/") + size + "/" + place;
        // Each run over the anchors timed right before and after it.
        std::string what =
            std::string("whole cycle ") + size + ", blocking / its run's seqpacket" + where;
        // Only one benchmark is named, as x_pair is already a ratio when the run reports it.
        r.Anchored(what.c_str(), "x_pair", (cycle + "/0").c_str(), "<= 1.0");
        what = std::string("whole cycle ") + size + ", spin 50 / its run's flag" + where;
        r.Anchored(what.c_str(), "x_flag", (cycle + "/50").c_str(), *place == '0' ? "<= 2.0" : "");
        what = std::string("  p99 / its run's flag p50") + where;
        // A tail of the cycle over the median of the flag, not tail over tail. The leading spaces
        // set the row under the cycle it belongs to.
        r.Anchored(what.c_str(), "p99_x_flag", (cycle + "/50").c_str(),
                   *place == '0' ? "<= 3" : "");
        what = std::string("  p99.9 / its run's flag p50") + where;
        r.Anchored(what.c_str(), "p999_x_flag", (cycle + "/50").c_str(),
                   *place == '0' ? "<= 10" : "");
        // And over the pinned ping-pongs of the same program, runs apart.
        what = std::string("whole cycle ") + size + ", blocking / seqpacket" + where;
        // The two figures here come from different repetitions, so drift between them shows in the
        // ratio; these rows carry no bound.
        r.Time(what.c_str(), (cycle + "/0").c_str(), pinnedPair.c_str());
        what = std::string("whole cycle ") + size + ", spin 50 / busy flag" + where;
        r.Time(what.c_str(), (cycle + "/50").c_str(), flag.c_str());
        what = std::string("whole cycle ") + size + ", blocking / the version before" + where;
        // The earlier version's name has no spin argument, so only the blocking cycle is compared
        // with it. Its runs exist only when asked for; otherwise the row is left out.
        r.Time(what.c_str(), (cycle + "/0").c_str(),
               (std::string("BM_WholeCycleBefore/") + size + "/" + place).c_str());
      }
    }
    // Both sides have the same N, so a ratio tells what spinning alone changes: above 1 is a gain
    // in requests per second but a cost in CPU.
    for (const char* n : {"1", "4", "16", "64"}) {
      const std::string load = std::string("BM_SpinLoad/") + n;
      std::string what = std::string("requests/s, spin 50 / blocking, N=") + n;
      r.Counter(what.c_str(), "requests_per_s", (load + "/50").c_str(), (load + "/0").c_str());
      what = std::string("manager CPU a request, spin 50 / blocking, N=") + n;
      r.Counter(what.c_str(), "manager_us_per_req", (load + "/50").c_str(), (load + "/0").c_str());
    }
    r.Counter("1,000 held / 1,000 registered, an answer", "per_answer_us", "BM_AnswerHeldRequests",
              "BM_AnswerRegisteredRequests", "<= 1.2");
    // 10,000 times as many held requests may at most double the first answer's time. The last
    // argument, 300 here and 0 below, must be equal on both sides.
    r.Time("first answer, 100,000 held / 10 held, alike asleep", "BM_FirstAnswerHeld/100000/300",
           "BM_FirstAnswerHeld/10/300", "<= 2");
    r.Time("first answer, 100,000 held / 10 held, back to back", "BM_FirstAnswerHeld/100000/0",
           "BM_FirstAnswerHeld/10/0");
  });
}
