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
//   lose OID SELECTOR N
//                counts one notification lost in its counter page for each
//                of the N observer addresses OID:SELECTOR, OID+1:SELECTOR...,
//                as a subject does for an observer it is not connected to
//   publish TITLE KEY WHO MEMORY
//                publishes a table titled TITLE of three columns labelled
//                KEY (a number), WHO (an object) and MEMORY (a memory id)
//                and one row: 1, itself, the last region it made (0: none)
// A word of a command or a script line may give any byte as \xHH, so that
// a test can hand it bytes that no terminal should see.
// With the script line "scenario liar" it also registers Live.S (entry 4)
// and Live.O (entry 6), and reports the handshake of a connection to
// itself finished at once (it never sends a control). A script line
// "service ENTRY NAME" registers NAME for entry ENTRY at Init.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>

#include "platform/os/os.h"
#include "platform/transport/counter_page.h"
#include "platform/transport/table_page.h"
#include "tests/objrun/raw_object.h"
#include "tests/support/script.h"

namespace {

const std::vector<ScriptVerb> Commands = {{"make", 1, 1}, {"attach", 1, 1}, {"detach", 1, 1},
                                          {"lie", 0, 0},  {"die", 0, 0},    {"publish", 4, 4},
                                          {"lose", 3, 3}};

// `word` with each \xHH as the byte it gives.
std::string Unescaped(const std::string& word) {
  std::string bytes;
  for (size_t at = 0; at < word.size(); ++at) {
    if (word.compare(at, 2, "\\x") == 0 && at + 4 <= word.size()) {
      bytes += static_cast<char>(std::stoi(word.substr(at + 2, 2), nullptr, 16));
      at += 3;
    } else {
      bytes += word[at];
    }
  }
  return bytes;
}

MemoryRegionID lastMade = 0;
std::unique_ptr<tables::Publisher> published;

void Publish(const ScriptLine& command, OID self) {
  const std::string title = Unescaped(command.Word(0));
  const std::string key = Unescaped(command.Word(1));
  const std::string who = Unescaped(command.Word(2));
  const std::string memory = Unescaped(command.Word(3));
  published = tables::Publisher::Publish(title.c_str(),
                                         {{key.c_str(), tables::KindNumber, 1},
                                          {who.c_str(), tables::KindObject, 1},
                                          {memory.c_str(), tables::KindMemory, 1}},
                                         1);
  if (published == nullptr) command.Fail("the table does not fit its page");
  published->Set(0, 0, 1);
  published->Set(0, 1, self);
  published->Set(0, 2, lastMade);
}

void Do(const ScriptLine& command, const std::string& me, OID self) {
  if (command.Verb() == "make") {
    MemoryRegionID id = 0;
    void* base = nullptr;
    sError made = NewSharedMemoryRegion(4096, 0, &id, &base);
    if (made == sSUCCESS && command.Number(0) == 1) made = AllowToAttachMemoryRegion(id, 1, 0, 0);
    if (made == sSUCCESS) lastMade = id;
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
  } else if (command.Verb() == "publish") {
    Publish(command, self);
  } else if (command.Verb() == "lose") {
    const auto first = static_cast<uint32_t>(command.Number(0));
    for (uint32_t i = 0; i < static_cast<uint32_t>(command.Number(2)); ++i) {
      counters::CountLost(first + i, static_cast<int32_t>(command.Number(1)));
    }
  }
}

// Reads and does the commands of the FIFO until its end.
void Steer(const std::string& name, const std::string& me, OID self) {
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
    Do(command, me, self);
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
  bool liar = false;
  std::vector<std::pair<int32_t, std::string>> services;
  for (const ScriptLine& line :
       ReadScript(ScriptPath(name), {{"scenario", 1, 1}, {"service", 2, 2}})) {
    if (line.Verb() == "scenario") liar = line.Word(0) == "liar";
    if (line.Verb() == "service") services.emplace_back(line.Number(0), Unescaped(line.Word(1)));
  }
  if (liar) services = {{4, "Live.S"}, {6, "Live.O"}};
  auto lifecycle = [&](int32_t selector) {
    if (selector == 0) {
      for (const auto& service : services)
        self.RegisterService(service.first, service.second.c_str());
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
    if (view.Kind() == wire::KindNotify && view.Sender() == self.Self())
      return Steer(name, me, self.Self());
    if (view.Kind() == wire::KindConnect) {
      wire::ConnectedPayload done{PayloadOf<wire::ConnectPayload>(msg).subject,
                                  EntryAddress{self.Self(), view.Selector()}, 0};
      self.Send(wire::KindConnected, 0, 0, &done, sizeof(done));
    }
  };
  return self.Run(lifecycle, message);
}
