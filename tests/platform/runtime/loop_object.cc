// A test program for the entry loop, driven by a test that plays the
// system over the socket. Its entries report themselves; 10 forgets
// ReturnFromEntry, 11 calls it twice, and selector 12 has two rows. 13
// sets 14 as the wake-up entry, which threads of the object's own then ring.
#include <iostream>
#include <string>
#include <thread>

#include "platform/os/os.h"
#include "platform/runtime/object.h"

namespace {

struct Farewell {
  ~Farewell() { std::cout << "static destroyed" << std::endl; }
};
Farewell farewell;

class LoopObject : public OObject {
 public:
  OStatus DoInit(const SystemEvent&) override {
    // No flush: the runtime's line buffering must bring it out before the
    // answer to Init.
    std::cout << "DoInit\n";
    return 7;
  }
};
LoopObject object;

void Say(const std::string& line, void* msg) {
  std::cout << line << " from " << static_cast<const uint32_t*>(msg)[2] << std::endl;
}

OObject& Self() { return object; }
using Lifecycle = LifecycleEntries<&Self>;

void Forgets(void* msg) { Say("entry 10", msg); }
void Twice(void* msg) {
  Say("entry 11", msg);
  ReturnFromEntry();
  ReturnFromEntry();
}
void First(void* msg) {
  Say("entry 12, first row", msg);
  ReturnFromEntry();
}
void Second(void* msg) {
  Say("entry 12, second row", msg);
  ReturnFromEntry();
}

// Rings the wake-up `times` from a thread of its own, and waits until it has.
void RingFromAThread(int times) {
  std::thread ringer([times] {
    for (int i = 0; i < times; ++i) WakeEntryLoop();
  });
  ringer.join();
}

void SetsWake(void* msg) {
  Say("entry 13, wake-up set: " + std::to_string(SetWakeEntry(14)), msg);
  RingFromAThread(1);
  ReturnFromEntry();
}

// The first wake-up rings three more times while it runs: they are one
// wake-up, after which it tells the system (a service) and is not run again.
void Woken(void* msg) {
  static int wakes = 0;
  Say("wake-up " + std::to_string(++wakes), msg);
  if (wakes == 1) RingFromAThread(3);
  if (wakes == 2) object.RegisterServiceEntry({object.GetOID(), 14}, "Loop.Woken");
  ReturnFromEntry();
}

const EntryTableRow table[] = {
    {0, Lifecycle::Init}, {3, Lifecycle::Destroy}, {10, Forgets}, {11, Twice},        {12, First},
    {12, Second},         {13, SetsWake},          {14, Woken},   {-1, StartupEntry},
};

}  // namespace

int main() {
  int status = RunObject(table);
  std::cout << "RunObject returned " << status << std::endl;
  return status;
}
