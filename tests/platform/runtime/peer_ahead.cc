// A test program whose observer asserts readiness ahead: at a time when a
// notification from its subject may still be on its way. Its role is its
// program's name, so that one program plays both ends of a two-process run.
//
// Settings:
//   ahead 1   at its subject's first ready, send #1, assert on this
//             object's own observer, send #2 (one object, both ends)
//   marker 1  at its subject's first ready, send #1, write the marker file
//             $PROBE_DIR/sent, send #2 (the subject's end of two processes)
//   wait 1    after asserting at Start, wait inside the Start entry for the
//             marker file, then assert again: #1 is on its way by then,
//             unread (the observer's end of two processes)
// Every notification received is printed ("got #N") and not answered with
// another assert: a program that asserted ahead has said all it will say.
#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/runtime/messaging.h"
#include "region/rc_region.h"
#include "tests/support/test_peer.h"

namespace {

std::string MarkerPath() {
  const char* dir = std::getenv("PROBE_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/sent";
}

class Ahead : public TestPeer {
 public:
  Ahead() : TestPeer(program_invocation_short_name, {"ahead", "marker", "wait"}) {}

  void OnStart() override {
    if (observer == nullptr || observer->NumberOfSubjects() == 0) return;
    Print("AssertReady=" + std::to_string(observer->AssertReady()));
    if (Setting("wait", 0) == 0) return;
    // The entry goes on waiting: the subject must have the ready now.
    messaging::RingDoorbells();
    // A marker, not a time: the subject has sent #1 once the file exists.
    for (int i = 0; i < 20000 && access(MarkerPath().c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Print("AssertReady again=" + std::to_string(observer->AssertReady()));
  }

  void OnReady(const ReadyEvent& event) override {
    if (!event.IsAssert() || readies_++ > 0) return;
    Send(1);
    if (Setting("ahead", 0) != 0)
      Print("AssertReady ahead=" + std::to_string(observer->AssertReady()));
    if (Setting("marker", 0) != 0) std::ofstream(MarkerPath()) << "1\n";
    Send(2);
  }

  void OnNotify(const NotifyEvent& event) override {
    if (event.dataCount != 1) return Print("got nothing");
    Print("got #" + std::to_string(static_cast<const uint8_t*>(event.DataAt(0))[0]));
  }

 private:
  void Send(uint8_t number) {
    RCRegion* region = new RCRegion(16u);
    region->GetBase()[0] = number;
    subject->SetData(Target(), region);
    subject->Notify(Target());
    region->DecRef();
  }

  int readies_ = 0;
};

Ahead ahead;

}  // namespace

int main() { return RunTestPeer(&ahead); }
