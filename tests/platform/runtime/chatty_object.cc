// A test object that writes long diagnostic lines as fast as it can, at the
// same time as another one like it (chatty_lines.h). Start sets a wake-up
// entry and rings it, so that the writing runs in the run phase, when the
// other object may run too (objrun awaits each object's Start in turn). The
// two meet first: each leaves a file "writing.<oid>" in $PROBE_DIR and waits
// until the other's is there (at most 10 s), then writes all its lines.
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/os/line.h"
#include "platform/os/os.h"
#include "platform/runtime/messaging.h"
#include "platform/runtime/object.h"
#include "tests/platform/runtime/chatty_lines.h"

namespace {

constexpr int32_t WriteSelector = 4;

std::string Marker(OID oid) {
  const char* dir = std::getenv("PROBE_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/writing." + std::to_string(oid);
}

// Waits until the other chatty object (ids 1 and 2) is about to write.
void MeetTheOther(OID self) {
  std::ofstream(Marker(self)).put('\n');
  const std::string other = Marker(self == 1 ? 2 : 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (access(other.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
    sched_yield();
  }
}

void Write(void*) {
  const OID self = SelfOID();
  MeetTheOther(self);
  for (int i = 0; i < chatty::Count; ++i) {
    messaging::ReportLimit(chatty::Detail(self, i, true));
    // The runtime's two-line error as ReportError writes it, but not rate
    // limited: a thousand different messages a second are a flood to it.
    os::OutLine() << "Error ! " << chatty::Where << "()\n\t" << chatty::Detail(self, i, false);
  }
  ReturnFromEntry();
}

class Chatty : public OObject {
 public:
  OStatus DoStart(const SystemEvent&) override {
    OStatus set = SetWakeEntry(WriteSelector);
    WakeEntryLoop();
    return set;
  }
};
Chatty chatty;

OObject& Self() { return chatty; }
using Lifecycle = LifecycleEntries<&Self>;

const EntryTableRow table[] = {
    {0, Lifecycle::Init},    {1, Lifecycle::Start},  {2, Lifecycle::Stop},
    {3, Lifecycle::Destroy}, {WriteSelector, Write}, {-1, StartupEntry},
};

}  // namespace

int main() { return RunObject(table); }
