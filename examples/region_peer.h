// RegionPeer: the shell of an object that talks to the region manager.
//
// It has two subjects, connected to the manager's RequestRegion and
// RegisterRegion observers, and one observer, connected to the manager's
// SendRegion subject. A concrete peer says what it does at Start and with
// each region that reaches it; Request and Register do the talking.
//
// There is one peer per program (the entries reach it through a global).
// Threading: one entry at a time, like every object.
#ifndef EXAMPLES_REGION_PEER_H_
#define EXAMPLES_REGION_PEER_H_

#include <cstdint>
#include <ostream>
#include <string>

#include "platform/runtime/object.h"
#include "platform/runtime/observer.h"
#include "platform/runtime/subject.h"
#include "region/smm_shared_mem_region.h"

class RegionPeer : public OObject {
 public:
  // `name` prefixes the peer's service names: "<name>.RequestRegion.RequestInfo.S",
  // "<name>.RegisterRegion.SMMSharedMemRegion.S" and
  // "<name>.ReceiveRegion.SMMSharedMemRegion.O".
  explicit RegionPeer(const std::string& name);
  ~RegionPeer() override;

  OStatus DoInit(const SystemEvent& event) override;
  OStatus DoStart(const SystemEvent& event) override;
  OStatus DoStop(const SystemEvent& event) override;

  // Asks the manager for the region registered under `region_id`; it
  // arrives at OnReceive, at once or when somebody registers it. When the
  // request's memory cannot be had, a line says so and nothing is sent.
  void Request(int32_t region_id);
  // Sends `region` (its key already stamped) to the manager for registry.
  // An empty handle sends nothing.
  void Register(const SMMSharedMemRegion& region);

  // The table of the peer's entries, for main().
  static const EntryTableRow* Entries();

 protected:
  // Called at Start, once the manager is ready for the peer.
  virtual void OnStart() = 0;
  // Called for each region that the manager sent.
  virtual void OnReceive(SMMSharedMemRegion& region) = 0;

  const std::string& Name() const { return name_; }
  // Starts a line of the peer's account: "<name in lower case>: ".
  std::ostream& Say() const;
  // A region of DemoData under `key`, its text set to `text`. When no memory
  // can be had a line says so and the handle is empty: check IsValid().
  SMMSharedMemRegion NewRegion(int32_t key, const char* text) const;

 private:
  // The peer's ends and its handling of a notification, for its entries.
  static OSubject* Requests();
  static OSubject* Registrations();
  static OObserver* Receiver();
  static void Received(const NotifyEvent& event);

  std::string name_;
  OSubject* requests_ = nullptr;
  OSubject* registrations_ = nullptr;
  OObserver* receiver_ = nullptr;
};

#endif  // EXAMPLES_REGION_PEER_H_
