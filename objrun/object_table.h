// The table of the objects of one run: a record for each object (its boot
// line, its process, its link to objrun, its pages, where it is in its
// lifecycle), found by id or by pid; delivery of objrun's messages to them
// on their links, watched in the run's epoll set; their names in objrun's
// lines; and the rows of the last objects to die, for the live view.
//
// It calls nothing of the run: the run (System) and the handler of the
// system calls (SystemCalls, through ObjectDirectory) act on it, and read
// what the objects' answers left in it.
#ifndef OBJRUN_OBJECT_TABLE_H_
#define OBJRUN_OBJECT_TABLE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "objrun/boot_file.h"
#include "objrun/lifecycle.h"
#include "objrun/object_directory.h"
#include "objrun/object_link.h"
#include "objrun/status_tables.h"
#include "platform/transport/counter_page.h"
#include "platform/transport/table_page.h"

class ObjectTable : public ObjectDirectory {
 public:
  // The dead objects whose rows the live view keeps, the last to die; the
  // rest are a count. A run whose objects are restarted for weeks would
  // otherwise keep a row (and a page) for every death.
  static constexpr size_t MaxDeadRows = 16;

  struct Object {
    OID oid = 0;
    size_t line = 0;  // its object line of the boot file: an index of BootFile::objects
    std::string path;
    ObjectPlacement placement;  // its spin budget and CPU
    pid_t pid = -1;
    std::unique_ptr<ObjectLink> link;                 // null once the object closed its end
    std::unique_ptr<counters::CounterView> counters;  // the object's page, read-only
    std::unique_ptr<tables::TableView> table;         // the table it may publish, read-only
    bool gone = false;           // services, regions and connections dealt with
    bool exitRequested = false;  // told to exit, or killed by objrun
    bool killed = false;         // by objrun, after it did not exit in time
    bool reaped = false;
    int waitStatus = 0;
    lifecycle::State lifecycle;  // what it was sent, which answer is due
    bool watchingOut = false;    // the epoll set waits for its link to take its backlog
    uint32_t restarts = 0;       // of its line's object before this one (0: started at boot)
    double startedAt = 0;        // monotonic seconds, when its process was made
  };

  // What the live view keeps of a dead object: its row as it was at its
  // death (its pages are unmapped then), and its line for its name.
  struct DeadObject {
    status::ObjectRow row;
    size_t line = 0;
    std::vector<status::LostRow> lost;  // its notifications lost, as they were
  };

  // `boot` must outlive the table. `trackMoves`: keep the time of the last
  // message moved (LastMoved), for --idle.
  ObjectTable(const BootFile* boot, bool trackMoves);
  ObjectTable(const ObjectTable&) = delete;
  ObjectTable& operator=(const ObjectTable&) = delete;

  // The run's epoll set, where each link is watched with its oid as tag.
  void SetEpoll(int epoll) { epoll_ = epoll; }

  // A record for a new object of boot line `line`, with the next id: ids
  // are never reused, so that nothing meant for a dead object (a peer's
  // answer, a region named on its channel) reaches a new one.
  Object& Add(size_t line);
  Object* Find(OID oid);
  const Object* Find(OID oid) const;
  // The object whose process `pid` is and that has not been reaped; null
  // when none is.
  Object* FindUnreaped(pid_t pid);
  // Every record, by id, the dead ones until ForgetGone (a map: a record
  // stays where it is while others come and go).
  std::map<OID, Object>& All() { return objects_; }
  const std::map<OID, Object>& All() const { return objects_; }
  // The objects in the order of their lines in the boot file (a restarted
  // one in its line's place), each line's in the order they were started.
  std::vector<Object*> InFileOrder();
  OID LastOid() const { return lastOid_; }

  // Watches `object`'s new link; reports when it cannot.
  void Watch(Object* object);
  // Lets go of `object`'s link (the object has closed its end, or ended).
  void CloseLink(Object* object);
  // Watches for the link to become writable exactly while it has a backlog.
  void WatchBacklog(Object* object);
  // The link may take more of its backlog: moves it on.
  void Flush(Object* object);
  // Sends `object` a message of `kind` with `selector` and no payload.
  void Send(Object* object, uint32_t kind, int32_t selector);

  // A message moved on some link, and when the last one did (monotonic
  // seconds; 0 before any, and always without trackMoves).
  void Moved();
  double LastMoved() const { return lastMoved_; }
  // Whether any link has a message on its way, or an object is inside an
  // entry.
  bool AnyInTransit() const;
  bool AllReaped() const;

  // Keeps `dead` among the last MaxDeadRows dead rows and lets go of
  // `object`'s pages.
  void Bury(Object* object, DeadObject dead);
  const std::deque<DeadObject>& Dead() const { return dead_; }
  uint64_t MoreDead() const { return moreDead_; }
  // Drops every gone object's record. Only where nothing holds an Object.
  void ForgetGone();

  // "object 2 (path)" of object `oid` of boot line `line`.
  std::string DescribeOf(OID oid, size_t line) const;

  // ObjectDirectory.
  bool DeliverAll(OID to, const void* msg, uint32_t bytes, const SharedDescriptors& fds,
                  const void* instead = nullptr) override;
  bool IsRunning(OID oid) const override;
  std::string Describe(OID oid) const override;
  lifecycle::Answer LifecycleAnswered(OID from, int32_t selector) override;

 private:
  const BootFile* boot_;
  const bool trackMoves_;
  int epoll_ = -1;
  std::map<OID, Object> objects_;
  OID lastOid_ = 0;  // the last id handed out
  // The last MaxDeadRows dead objects, oldest first, and how many more died.
  std::deque<DeadObject> dead_;
  uint64_t moreDead_ = 0;
  double lastMoved_ = 0;
};

#endif  // OBJRUN_OBJECT_TABLE_H_
