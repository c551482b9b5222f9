// A test program for the entry loop, driven by a test that plays the
// system over the socket. Its entries report themselves; 10 forgets
// ReturnFromEntry, 11 calls it twice, and selector 12 has two rows.
#include <iostream>
#include <string>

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

const EntryTableRow table[] = {
    {0, Lifecycle::Init}, {3, Lifecycle::Destroy}, {10, Forgets}, {11, Twice}, {12, First},
    {12, Second},         {-1, StartupEntry},
};

}  // namespace

int main() {
  int status = RunObject(table);
  std::cout << "RunObject returned " << status << std::endl;
  return status;
}
