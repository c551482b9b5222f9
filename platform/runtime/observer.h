// OObserver: a receiving end of a service.
//
// The service manager tells the connect entry which subject to connect to;
// the observer hands that subject its notify entry and delivery parameters.
// For every region it receives it builds a record with one reference of its
// own, and hands the region back to its subject at an AssertReady once the
// program holds no other reference on it.
//
// What it keeps is counted by region, not by send: a region that a subject
// sends again while the observer still has it (same memory id, offset and
// size) gets the same record, and the sends are counted on it. Every send
// but one goes back at the next AssertReady even while the program holds
// the record; the last goes back once the program lets go. So a subject
// that streams one region costs one record here, and gets all but one of
// its sends back at once.
//
// Single-threaded: used only from the object's entries.
#ifndef PLATFORM_RUNTIME_OBSERVER_H_
#define PLATFORM_RUNTIME_OBSERVER_H_

#include <cstdint>
#include <vector>

#include "platform/os/types.h"
#include "platform/runtime/events.h"
#include "region/rc_region.h"

namespace wire {
struct ControlPayload;
struct NotifyPayload;
}  // namespace wire

class OObserver {
 public:
  // The most distinct regions received from one subject and kept to hand
  // back, held by the program or not: at least every region that a
  // registry keeps (the manager checks MaxKeptRegions against it), so an
  // honest subject never reaches it. A notification that would go beyond
  // is refused (not mapped, nothing kept), with one line until some go back.
  static constexpr uint32_t MaxKept = 65536;

  OObserver();
  ~OObserver();
  OObserver(const OObserver&) = delete;
  OObserver& operator=(const OObserver&) = delete;

  // Where subjects send notifications. oSUCCESS; oALREADY_CONNECTED once
  // connected.
  OStatus SetNotify(const EntryAddress& entry);

  // A connect, acknowledge or disconnect message that reached the connect
  // entry. `status` is oSUCCESS.
  void ConnectHandler(const void* msg, OStatus status);

  // Fills `event` from a notification: maps every region it names (once per
  // region in the process) and builds one record per item. A message that is
  // not a well-formed notification leaves `event` unchanged. Accepted or
  // not, the message means that its subject waits for the next ready.
  void NotifyHandler(const void* msg, NotifyEvent* event);

  // Tells each connected subject for which it changes something that the
  // observer is ready: one not told so yet (new, or withdrawn), one whose
  // object has sent this one a notification since it was told (it may
  // still be on its way), and one that gets regions back
  // (up to NotifyEvent::MaxItems received regions that only the observer
  // still holds). oNOT_CONNECTED_ANY when no subject is connected, else
  // oSUCCESS, even when none needed telling.
  //
  // A subject already told ready whose notification is on its way (its
  // object has sent this one a notification since the last ready went) is
  // not told again now but once that notification has been handled: then
  // the program's next AssertReady tells it, or SettleOwed at the end of
  // the notify entry does. So an assert made ahead is never lost, and one
  // notification still costs one ready however many subjects there are.
  OStatus AssertReady();
  // Tells every connected subject not already withdrawn to send nothing
  // more until AssertReady; they drop what they had queued. Same results.
  OStatus WithdrawReady();

  // Sends the asserts owed to subjects whose notification, on its way at an
  // AssertReady, has since come, unless the program asserted since. The
  // notify entry calls it after the program's handler (NotifyEntry).
  void SettleOwed();

  // Subjects connected now.
  int NumberOfSubjects() const;

  // Delivery parameters, handed to each subject when it connects.
  uint32_t skipCount;  // notifications skipped per one delivered
  uint32_t minQueue;   // queued before the subject sends
  uint32_t maxQueue;   // most kept queued; the oldest beyond it is dropped

 private:
  struct Link;
  struct HandBack;
  Link* FindLink(const EntryAddress& subject);
  void Connect(const EntryAddress& subject, int32_t connectSelector, OStatus status);
  void Acknowledged(const void* msg);
  void Disconnect(const EntryAddress& subject);
  // Hands the control message to the subject's control entry in this object.
  bool CallControlEntry(const EntryAddress& subject, const wire::ControlPayload& control);
  // Sends a ready message with `command` to every connected subject for
  // which it changes something.
  OStatus SendReadyToAll(int32_t command);
  // Sends a ready message with `command` to one subject unless it would
  // change nothing for it. A message that cannot be sent changes nothing
  // here either: the next call tries again.
  void SendReady(Link& link, int32_t command);
  // An assert's hand-backs: what goes back to the subject, into the ready
  // of `back`, and what that was taken from.
  void GatherHandBacks(Link& link, HandBack* back);
  // The ready of `back` went: the sends it handed back are no longer kept.
  void HandedBack(Link& link, const HandBack& back);
  // A message reached the notify entry from `sender`, as a notification of
  // `link` (null when it could not be read as one of a connected subject):
  // the subjects it may have come from have used up their ready.
  void NotificationCame(Link* link, OID sender);
  // Checks every item of a notification and fills `event`; false (the
  // event untouched) when one of them cannot be used.
  bool MapItems(Link& link, const wire::NotifyPayload& notify, NotifyEvent* event);
  // Keeps the items of a notification that could not be used, so that they
  // go back to their subject at the next AssertReady.
  void KeepToHandBack(Link& link, const wire::NotifyPayload& notify);

  EntryAddress notify_;
  EntryAddress connect_;
  bool notifySet_;
  bool asserted_;  // readiness asserted and not withdrawn since
  std::vector<Link> links_;
};

#endif  // PLATFORM_RUNTIME_OBSERVER_H_
