// The README's demo, run as the demo script runs it: its account of what
// happened, line by line.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/objrun_session.h"

namespace {

using Lines = std::vector<std::string>;

// Memory ids are the system's to choose: the lines are compared without
// them, and the ids are compared with each other.
const std::string Id = "memory id ";

std::string IdOf(const std::string& line) {
  size_t at = line.find(Id);
  if (at == std::string::npos) return "";
  size_t end = at + Id.size();
  while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
  return line.substr(at + Id.size(), end - at - Id.size());
}

std::string WithoutIDs(const std::string& line) {
  size_t at = line.find(Id);
  if (at == std::string::npos) return line;
  return line.substr(0, at) + Id + "N" + line.substr(at + Id.size() + IdOf(line).size());
}

TEST(Demo, TellsTheWholeRoadOfARegion) {
  ObjrunSession session;
  ASSERT_EQ(session.Run(OBJRUN_PATH, {DEMO_BOOT, "--idle", "0.3", "--for", "5"}), 0)
      << session.Err();

  Lines requester = session.OutLines("requester: ");
  Lines registrar = session.OutLines("registrar: ");
  Lines expectedRequester = {
      "requester: asks for key 3; nobody has registered it yet",
      "requester: receives key 3: a region in memory id N, text \"hello from the registrar\"",
      "requester: writes 12345 into that memory and asks for key 3 again",
      "requester: receives key 3 at once: a region in memory id N, the same memory",
      "requester: registers key 5 to tell the registrar",
      "requester: hears that key 3 was registered anew; asks again",
      "requester: receives key 3: a region in memory id N, text \"a second region for key 3\" "
      "(replaced)",
  };
  Lines expectedRegistrar = {
      "registrar: registers key 3: a region in memory id N (the system's number for that "
      "memory, not a key)",
      "registrar: reads back 12345 from its region in memory id N, written by the requester",
      "registrar: registers key 3 anew: a region in memory id N",
      "registrar: registers key 12, which the manager refuses",
  };
  ASSERT_EQ(requester.size(), expectedRequester.size()) << session.Out();
  ASSERT_EQ(registrar.size(), expectedRegistrar.size()) << session.Out();
  for (size_t i = 0; i < requester.size(); ++i) {
    EXPECT_EQ(WithoutIDs(requester[i]), expectedRequester[i]);
  }
  for (size_t i = 0; i < registrar.size(); ++i) {
    EXPECT_EQ(WithoutIDs(registrar[i]), expectedRegistrar[i]);
  }
  // The requester received the memory that the registrar registered, both
  // times, and then the region registered anew.
  EXPECT_EQ(IdOf(requester[1]), IdOf(registrar[0]));
  EXPECT_EQ(IdOf(requester[3]), IdOf(registrar[0]));
  EXPECT_EQ(IdOf(requester[6]), IdOf(registrar[2]));
  EXPECT_NE(IdOf(registrar[2]), IdOf(registrar[0]));

  EXPECT_EQ(session.OutLines("region_id"),
            Lines{"region_id: 12 >= MaxRegions: 10 in SharedMemMgr::RegisterRegion."});
  EXPECT_EQ(session.OutLines("---").size(), 3u) << session.Out();
}

// The demo with a registrar that can make no region: it says so for each
// allocation and goes on, the requester waits, and nobody crashes.
TEST(Demo, RegistrarWithoutMemorySaysSoAndGoesOn) {
  ObjrunSession session;
  std::ifstream demo(DEMO_BOOT);
  std::stringstream boot;
  boot << demo.rdbuf();
  std::string text = boot.str();
  const std::string manager = "../manager/shmmgr";
  ASSERT_NE(text.find(manager), std::string::npos);
  text.replace(text.find(manager), manager.size(), "shmmgr");
  session.WriteFile("demo.boot", text);
  session.Link("shmmgr", SHMMGR_PATH);
  session.Link("requester", REQUESTER_PATH);
  session.Link("registrar", FAILING_REGISTRAR_PATH);
  ASSERT_EQ(session.Run(OBJRUN_PATH, {"demo.boot", "--idle", "0.3", "--for", "5"}), 0)
      << session.Err();
  EXPECT_EQ(session.OutLines("registrar: "),
            (Lines{"registrar: cannot allocate a request for key 5",
                   "registrar: cannot allocate a region for key 3"}))
      << session.Out();
  EXPECT_EQ(session.OutLines("requester: "),
            Lines{"requester: asks for key 3; nobody has registered it yet"});
  EXPECT_EQ(session.Err().find("killed"), std::string::npos) << session.Err();
}

}  // namespace
