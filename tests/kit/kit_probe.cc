// A peer of the region manager built on the kit, for the kit's tests.
//
// Its script (tests/support/script.h) is $PROBE_DIR/kitprobe.script, one
// rule a line:
//     maxqueue N               the observer's maxQueue (before Init)
//     start ACTION...          run at Start, in order
//     took H ACTION...         run when the H-th request has been handed back
//     got N ACTION...          run when the N-th answer has arrived
// Actions:
//     request KEY N            N requests for KEY, one notification each
//     register KEY N           N regions stamped KEY, one notification each
//     put KEY SIZE             Register(KEY, bytes, SIZE): SIZE bytes of one
//                              letter, 'a' at the first put, 'b' at the next...
// It prints, on standard output,
//     kitprobe: took key K (handed back H, outstanding O)
//     kitprobe: got key K (outstanding O)
//     kitdata: key K: D bytes, first|same|other memory, N bytes of 'L' then zeros|other bytes
//     kitprobe: put key K: S
// (the data line for each answer, after its "got": the region's data
// size, its memory against the last answer for K, and what it holds; the
// put line only when Register does not answer 0), the kit writing its
// warnings on standard error.
#include <cstdint>
#include <iostream>
#include <map>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/region_peer.h"
#include "tests/support/script.h"

namespace {

const std::vector<ScriptVerb> Rules = {
    {"maxqueue", 1, 1}, {"start", 3, 3}, {"took", 4, 4}, {"got", 4, 4}};
const std::vector<ScriptVerb> Actions = {{"request", 2, 2}, {"register", 2, 2}, {"put", 2, 2}};

class KitProbe : public RegionPeer {
 public:
  KitProbe() : RegionPeer("KitProbe") {
    for (const ScriptLine& line : ReadScript(ScriptPath("kitprobe"), Rules)) {
      if (line.Verb() == "maxqueue") {
        SetMaxQueue(static_cast<uint32_t>(line.Number(0)));
      } else {
        ScriptLine action = line.Tail(line.Verb() == "start" ? 0 : 1);
        action.Check(Actions);
        if (line.Verb() == "start") {
          atStart_.push_back(action);
        } else {
          (line.Verb() == "took" ? atTook_ : atGot_)[line.Number(0)].push_back(action);
        }
      }
    }
  }

 protected:
  void OnStart() override { RunAll(atStart_); }

  void OnHandedBack(int32_t key) override {
    ++handedBack_;
    std::cout << "kitprobe: took key " << key << " (handed back " << handedBack_ << ", outstanding "
              << Outstanding() << ")" << std::endl;
    auto it = atTook_.find(handedBack_);
    if (it != atTook_.end()) RunAll(it->second);
  }

  void OnReceive(SMMSharedMemRegion& region) override {
    const int32_t key = region.GetRegionID();
    std::cout << "kitprobe: got key " << key << " (outstanding " << Outstanding() << ")"
              << std::endl;
    Describe(region);
    auto it = atGot_.find(++answers_);
    if (it != atGot_.end()) RunAll(it->second);
  }

 private:
  void Describe(const SMMSharedMemRegion& region) {
    const int32_t key = region.GetRegionID();
    // A unit holds several regions: its id and the offset name one.
    const std::pair<uint32_t, uint32_t> memory{region.GetRCRegion()->GetMemoryID(),
                                               region.GetRCRegion()->GetOffset()};
    auto last = lastMemory_.find(key);
    const char* which = last == lastMemory_.end() ? "first"
                        : last->second == memory  ? "same"
                                                  : "other";
    lastMemory_[key] = memory;
    const uint8_t* data = region.GetData();
    const uint32_t size = region.GetDataSize();
    uint32_t run = 0;
    while (run < size && data[run] != 0 && data[run] == data[0]) ++run;
    uint32_t rest = run;
    while (rest < size && data[rest] == 0) ++rest;
    std::cout << "kitdata: key " << key << ": " << size << " bytes, " << which << " memory, " << run
              << " bytes of '" << (run > 0 ? static_cast<char>(data[0]) : '-') << "' then "
              << (rest == size ? "zeros" : "other bytes") << std::endl;
  }

  void RunAll(const std::vector<ScriptLine>& actions) {
    for (const ScriptLine& action : actions) {
      if (action.Verb() == "put") {
        const int32_t key = action.Number(0);
        std::vector<char> bytes(static_cast<size_t>(action.Number(1)),
                                static_cast<char>('a' + puts_++ % 26));
        OStatus status = Register(key, bytes.data(), static_cast<uint32_t>(bytes.size()));
        if (status != oSUCCESS)
          std::cout << "kitprobe: put key " << key << ": " << status << std::endl;
        continue;
      }
      for (int32_t i = 0; i < action.Number(1); ++i) {
        if (action.Verb() == "request") {
          Request(action.Number(0));
        } else {
          SMMSharedMemRegion region;
          region.Allocate(8);
          region.SetRegionID(action.Number(0));
          Register(region);
        }
      }
    }
  }

  std::vector<ScriptLine> atStart_;
  std::map<int32_t, std::vector<ScriptLine>> atTook_;
  std::map<int32_t, std::vector<ScriptLine>> atGot_;
  std::map<int32_t, std::pair<uint32_t, uint32_t>> lastMemory_;  // by key, of the last answer
  int32_t handedBack_ = 0;
  int32_t answers_ = 0;
  int32_t puts_ = 0;
};

KitProbe self;

// A peer that only registers needs no OnReceive of its own.
struct WriterOnly : RegionPeer {
  WriterOnly() : RegionPeer("WriterOnly") {}
  void OnStart() override {}
};
static_assert(!std::is_abstract<WriterOnly>::value, "OnReceive has a default");

}  // namespace

int main() { return RunObject(RegionPeer::Entries()); }
