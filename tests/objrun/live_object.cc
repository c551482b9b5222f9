// A test object that the test steers while the run goes on, for objrun's
// live view (objrun status). After its Start has been answered it reads
// commands, one a line, from the FIFO $PROBE_DIR/<name>.fifo (<name>: the
// name it was started by) and prints "<name>: did <command>" once each is
// done; at the FIFO's end it goes back to its entry loop. Commands:
//   make ALLOW   a region of 4096 bytes, allowed to others when ALLOW is 1
//                (prints "<name>: made ID" first)
//   attach ID    maps a region; detach ID   unmaps it (and tells objrun)
//   lie          writes counts into its counter page that no object could
//                have: a backlog beyond every bound, and "ready" 7 in the
//                slot of connect line 0
//   die          kills its own process
// With the script line "scenario liar" it also registers Live.S (entry 4)
// and Live.O (entry 6), and reports the handshake of a connection to
// itself finished at once (it never sends a control).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include "platform/transport/counter_page.h"
#include "platform/os/os.h"
#include "tests/objrun/raw_object.h"
#include "tests/support/script.h"

namespace {

const std::vector<ScriptVerb> Commands = {
    {"make", 1, 1}, {"attach", 1, 1}, {"detach", 1, 1}, {"lie", 0, 0}, {"die", 0, 0}};

void Do(const ScriptLine& command, const std::string& me) {
  if (command.Verb() == "make") {
    MemoryRegionID id = 0;
    void* base = nullptr;
    sError made = NewSharedMemoryRegion(4096, 0, &id, &base);
    if (made == sSUCCESS && command.Number(0) == 1) made = AllowToAttachMemoryRegion(id, 1, 0, 0);
    std::cout << me << "made " << id << " (" << made << ")" << std::endl;
  } else if (command.Verb() == "attach") {
    void* base = nullptr;
    sError attached =
        AttachMemoryRegion(static_cast<MemoryRegionID>(command.Number(0)), &base, nullptr);
    if (attached != sSUCCESS) std::cout << me << "attach failed: " << attached << std::endl;
  } else if (command.Verb() == "detach") {
    DetachMemoryRegion(static_cast<MemoryRegionID>(command.Number(0)));
  } else if (command.Verb() == "lie") {
    counters::Mine()->backlog = 0xfffffff0u;
    counters::ConnectionCounts* slot = counters::Slot(0);
    if (slot != nullptr) *slot = counters::ConnectionCounts{1, 7, 3, 0xffffffffu, 0, 2, {}};
  } else if (command.Verb() == "die") {
    raise(SIGKILL);
  }
}

// Reads and does the commands of the FIFO until its end.
void Steer(const std::string& name, const std::string& me) {
  const char* dir = std::getenv("PROBE_DIR");
  std::string path = std::string(dir != nullptr ? dir : ".") + "/" + name + ".fifo";
  FILE* fifo = std::fopen(path.c_str(), "r");
  if (fifo == nullptr) FailScript(path, std::string("cannot open: ") + std::strerror(errno));
  char text[256];
  for (int number = 1; std::fgets(text, sizeof(text), fifo) != nullptr; ++number) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    if (words.empty()) continue;
    ScriptLine command(path + ":" + std::to_string(number), words);
    command.Check(Commands);
    Do(command, me);
    std::string done = command.Verb();
    if (command.Count() > 0) done += " " + command.Text(0);
    std::cout << me << "did " << done << std::endl;
  }
  std::fclose(fifo);
}

}  // namespace

int main() {
  RawObject self;
  const std::string name = program_invocation_short_name;
  const std::string me = name + ": ";
  const bool liar = Scenario() == "liar";
  auto lifecycle = [&](int32_t selector) {
    if (selector == 0 && liar) {
      self.RegisterService(4, "Live.S");
      self.RegisterService(6, "Live.O");
    }
    if (selector == 1) {
      // To itself: it comes once Start has been answered.
      wire::NotifyPayload notify{};
      notify.subject = EntryAddress{self.Self(), 4};
      self.Offer(wire::KindNotify, self.Self(), 9, &notify, offsetof(wire::NotifyPayload, items));
    }
  };
  auto message = [&](const Message& msg) {
    wire::MessageView view(msg.data());
    if (view.Kind() == wire::KindNotify && view.Sender() == self.Self()) return Steer(name, me);
    if (view.Kind() == wire::KindConnect) {
      wire::ConnectedPayload done{PayloadOf<wire::ConnectPayload>(msg).subject,
                                  EntryAddress{self.Self(), view.Selector()}, 0};
      self.Send(wire::KindConnected, 0, 0, &done, sizeof(done));
    }
  };
  return self.Run(lifecycle, message);
}
