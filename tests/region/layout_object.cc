// A test object for the region library under objrun. Run as "maker" it makes
// a registered region at Init (key 7, "hello" as data, bytes 4 to 7 marked)
// and writes the reader's script (tests/support/script.h), one line
// "attach MEMORY_ID OFFSET" that names the region; at Stop it reads the key
// back. Run as "reader" it reads that script at Start, attaches the region,
// reads it through a handle, the chunk header in front of it included, and
// writes key 8 into it.
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/memory_map_agent.h"
#include "platform/os/os.h"
#include "platform/runtime/object.h"
#include "region/rc_region.h"
#include "region/smm_shared_mem_region.h"
#include "tests/support/script.h"

namespace {

std::string Hex(const uint8_t* bytes, int n) {
  std::ostringstream text;
  for (int i = 0; i < n; ++i) text << std::hex << std::setw(2) << std::setfill('0') << +bytes[i];
  return text.str();
}

class LayoutObject : public OObject {
 public:
  std::string role;

  OStatus DoInit(const SystemEvent&) override {
    if (role != "maker") return oSUCCESS;
    region.Allocate(100);
    region.SetRegionID(7);
    std::memset(region.GetBase() + 4, 0xA5, 4);
    std::strcpy(reinterpret_cast<char*>(region.GetData()), "hello");
    RCRegion* record = region.GetRCRegion();
    uint32_t unitSize = 0;
    GetMemoryRegionSize(record->GetMemoryID(), &unitSize);
    std::ofstream(ScriptPath("reader"))
        << "attach " << record->GetMemoryID() << " " << record->GetOffset() << "\n";
    Print("region of " + std::to_string(record->GetSize()) + " bytes at offset " +
          std::to_string(record->GetOffset()) + " of a unit of " + std::to_string(unitSize));
    return oSUCCESS;
  }

  OStatus DoStart(const SystemEvent&) override {
    if (role != "reader") return oSUCCESS;
    const std::string path = ScriptPath(role);
    std::vector<ScriptLine> script = ReadScript(path, {{"attach", 2, 2}});
    if (script.size() != 1)
      FailScript(path, "one line expected, got " + std::to_string(script.size()));
    auto id = static_cast<MemoryRegionID>(script[0].Number(0));
    auto offset = static_cast<uint32_t>(script[0].Number(1));
    void* unit = nullptr;
    sError status = AttachMemoryRegion(id, &unit, nullptr);
    Print("attach " + std::to_string(status));
    if (status != sSUCCESS) return oSUCCESS;
    MemoryMapAgent().Register(id, unit);  // detached at exit with the map
    uint8_t* base = static_cast<uint8_t*>(unit) + offset;
    RCRegion* record = new RCRegion(id, offset, base, 4096);
    SMMSharedMemRegion handle;
    handle.SetRegion(record);
    record->DecRef();  // the handle's reference is the only one left
    ShmUnit header;
    std::memcpy(&header, base - sizeof(ShmUnit), sizeof(header));
    Print("key " + std::to_string(handle.GetRegionID()) + ", reserved " +
          Hex(handle.GetBase() + 4, 4) + ", data " +
          reinterpret_cast<const char*>(handle.GetData()));
    Print(std::string("chunk header: ") + (header.memoryID == id ? "this region" : "another") +
          ", offset " + std::to_string(header.offset) + ", size " + std::to_string(header.size));
    handle.SetRegionID(8);
    return oSUCCESS;
  }

  OStatus DoStop(const SystemEvent&) override {
    if (role == "maker") Print("key now " + std::to_string(region.GetRegionID()));
    return oSUCCESS;
  }

 private:
  void Print(const std::string& line) const { std::cout << role << ": " << line << std::endl; }

  SMMSharedMemRegion region;  // held until exit
};

LayoutObject object;

OObject& Self() { return object; }
using Lifecycle = LifecycleEntries<&Self>;

const EntryTableRow entryTable[] = {
    {0, Lifecycle::Init},    {1, Lifecycle::Start}, {2, Lifecycle::Stop},
    {3, Lifecycle::Destroy}, {-1, StartupEntry},
};

}  // namespace

int main(int, char** argv) {
  std::string path = argv[0];
  object.role = path.substr(path.find_last_of('/') + 1);
  return RunObject(entryTable);
}
