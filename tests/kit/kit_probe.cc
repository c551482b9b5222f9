// A peer of the region manager built on the kit, for the kit's tests.
//
// Its script (tests/support/script.h) is $PROBE_DIR/kitprobe.script, one
// rule a line:
//     maxqueue N               the observer's maxQueue (before Init)
//     start ACTION...          run at Start, in order
//     took H ACTION...         run when the H-th request has been handed back
// Actions:
//     request KEY N            N requests for KEY, one notification each
//     register KEY N           N regions stamped KEY, one notification each
// It prints, on standard output,
//     kitprobe: took key K (handed back H, outstanding O)
//     kitprobe: got key K (outstanding O)
// the kit writing its warnings on standard error.
#include <cstdint>
#include <iostream>
#include <map>
#include <vector>

#include "kit/region_peer.h"
#include "tests/support/script.h"

namespace {

const std::vector<ScriptVerb> Rules = {{"maxqueue", 1, 1}, {"start", 3, 3}, {"took", 4, 4}};
const std::vector<ScriptVerb> Actions = {{"request", 2, 2}, {"register", 2, 2}};

class KitProbe : public RegionPeer {
 public:
  KitProbe() : RegionPeer("KitProbe") {
    for (const ScriptLine& line : ReadScript(ScriptPath("kitprobe"), Rules)) {
      if (line.Verb() == "maxqueue") {
        SetMaxQueue(static_cast<uint32_t>(line.Number(0)));
      } else {
        ScriptLine action = line.Tail(line.Verb() == "start" ? 0 : 1);
        action.Check(Actions);
        (line.Verb() == "start" ? atStart_ : atTook_[line.Number(0)]).push_back(action);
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
    std::cout << "kitprobe: got key " << region.GetRegionID() << " (outstanding " << Outstanding()
              << ")" << std::endl;
  }

 private:
  void RunAll(const std::vector<ScriptLine>& actions) {
    for (const ScriptLine& action : actions) {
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
  int32_t handedBack_ = 0;
};

KitProbe self;

}  // namespace

int main() { return RunObject(RegionPeer::Entries()); }
