// How objrun makes the process of one object: its link to objrun (one end
// of a socketpair), its counter page and its table page, an environment
// that names them (the launch variables of platform/os/launch.h, which the
// object's platform reads: its link, id, pages and spin budget), its CPU,
// and then fork and exec.
//
// The object's process keeps of objrun's descriptors only those three (a
// descriptor that another thread of objrun opened without O_CLOEXEC must
// not live on in it); it starts in a process group of its own (terminal
// signals reach objrun alone, which then stops every object in order), with
// the default time slice and objrun's signal mask from before the run, and
// it dies with objrun.
#ifndef OBJRUN_OBJECT_LAUNCHER_H_
#define OBJRUN_OBJECT_LAUNCHER_H_

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "objrun/boot_file.h"
#include "objrun/object_link.h"
#include "platform/os/types.h"
#include "platform/transport/counter_page.h"
#include "platform/transport/system_channel.h"
#include "platform/transport/table_page.h"

class ObjectLauncher {
 public:
  // Connection slots in an object's counter page, at most.
  static constexpr size_t MaxCounterSlots = 4096;

  // What a launch made: the process, and objrun's ends of what it shares
  // with it.
  struct Launched {
    pid_t pid = -1;  // -1: no process
    std::unique_ptr<ObjectLink> link;
    std::unique_ptr<counters::CounterView> counters;  // the object's page, read-only
    std::unique_ptr<tables::TableView> table;         // the table it may publish, read-only
  };

  // `connectLines`: the boot file's connect lines, each a slot in every
  // object's counter page (up to MaxCounterSlots): the most connections an
  // object can be the subject of.
  explicit ObjectLauncher(size_t connectLines);

  // The signal mask the objects' processes start with: objrun's own from
  // before it blocked the signals it watches. Empty until set.
  void SetChildMask(const sigset_t& mask) { childMask_ = mask; }

  // Starts the executable `path` as object `oid`, placed as `placement`.
  // False, with a line that names the object as `who`, when it cannot:
  // `made` has no process and no link then, but keeps the pages made
  // before the failure.
  bool Launch(OID oid, const std::string& path, const ObjectPlacement& placement,
              const std::string& who, Launched* made) const;

 private:
  uint32_t counterSlots_;
  sigset_t childMask_;
};

#endif  // OBJRUN_OBJECT_LAUNCHER_H_
