// A peer of the region manager built on the kit, for the kit's tests.
//
// Its script (tests/support/script.h) is $PROBE_DIR/kitprobe.script, one
// rule a line:
//     maxqueue N               the observer's maxQueue (before Init)
//     start ACTION...          run at Start, in order
//     took H ACTION...         run when the H-th request has been handed back
//     got N ACTION...          run when the N-th answer has arrived
//     streamed ACTION...       run when a stream (below) has ended
// Actions:
//     request KEY N            N requests for KEY, one notification each
//     register KEY N           N regions stamped KEY, one notification each
//     put KEY SIZE             Register(KEY, bytes, SIZE): SIZE bytes of one
//                              letter, 'a' at the first put, 'b' at the next...
//     stream KEY SIZE N        N puts of KEY, each once the manager has taken
//                              the last registration (OnRegistrationTaken)
// It prints, on standard output,
//     kitprobe: took key K (handed back H, outstanding O)
//     kitprobe: got key K (outstanding O)
//     kitdata: key K: D bytes, first|same|other memory, N bytes of 'L' then zeros|other bytes
//     kitprobe: put key K: S
//     kitprobe: request key K: S
//     kitprobe: streamed key K N times
// (the data line for each answer, after its "got": the region's data
// size, its memory against the last answer for K, and what it holds; the
// put and request lines only when Register or Request does not answer
// oSUCCESS), the kit writing its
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
    {"maxqueue", 1, 1}, {"start", 3, 4}, {"took", 4, 5}, {"got", 4, 5}, {"streamed", 3, 4}};
const std::vector<ScriptVerb> Actions = {
    {"request", 2, 2}, {"register", 2, 2}, {"put", 2, 2}, {"stream", 3, 3}};

class KitProbe : public RegionPeer {
 public:
  KitProbe() : RegionPeer("KitProbe") {
    for (const ScriptLine& line : ReadScript(ScriptPath("kitprobe"), Rules)) {
      if (line.Verb() == "maxqueue") {
        SetMaxQueue(static_cast<uint32_t>(line.Number(0)));
      } else {
        const bool bare = line.Verb() == "start" || line.Verb() == "streamed";
        ScriptLine action = line.Tail(bare ? 0 : 1);
        action.Check(Actions);
        if (bare) {
          (line.Verb() == "start" ? atStart_ : atStreamed_).push_back(action);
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

  void OnRegistrationTaken() override {
    if (streamLeft_ == 0) return;
    Put(streamKey_, streamSize_);
    if (--streamLeft_ > 0) return;
    std::cout << "kitprobe: streamed key " << streamKey_ << " " << streamCount_ << " times"
              << std::endl;
    RunAll(atStreamed_);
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
        Put(action.Number(0), action.Number(1));
        continue;
      }
      if (action.Verb() == "stream") {
        streamKey_ = action.Number(0);
        streamSize_ = action.Number(1);
        streamCount_ = streamLeft_ = action.Number(2);
        continue;
      }
      for (int32_t i = 0; i < action.Number(1); ++i) {
        if (action.Verb() == "request") {
          const OStatus status = Request(action.Number(0));
          if (status != oSUCCESS) {
            std::cout << "kitprobe: request key " << action.Number(0) << ": " << status
                      << std::endl;
          }
        } else {
          SMMSharedMemRegion region;
          region.Allocate(8);
          region.SetRegionID(action.Number(0));
          Register(region);
        }
      }
    }
  }

  void Put(int32_t key, int32_t size) {
    std::vector<char> bytes(static_cast<size_t>(size), static_cast<char>('a' + puts_++ % 26));
    OStatus status = Register(key, bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (status != oSUCCESS) std::cout << "kitprobe: put key " << key << ": " << status << std::endl;
  }

  std::vector<ScriptLine> atStart_;
  std::vector<ScriptLine> atStreamed_;
  int32_t streamKey_ = 0;
  int32_t streamSize_ = 0;
  int32_t streamCount_ = 0;
  int32_t streamLeft_ = 0;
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
