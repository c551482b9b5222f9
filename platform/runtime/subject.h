// OSubject: the sending end of a service.
//
// Observers connect to it through its control entry. For each connected
// observer the subject keeps the notifications queued for it, honours the
// observer's flow control (skipCount, minQueue, maxQueue) and keeps one
// reference on every region it sent until the observer hands the region
// back with a ready message.
//
// What it keeps for an observer is bounded by the subject, never by what
// the observer asks: at most MaxQueue notifications queued (a larger
// maxQueue is cut to it, with a line), and at most MaxOutstanding distinct
// regions sent and not handed back; at that bound the observer is treated
// as not ready, so its queue keeps the newest and drops the oldest, as
// maxQueue does. Each bound reached gives one line on standard error.
//
// Sent regions are counted by what they are, not by how often they went:
// one entry and one reference per distinct region (memory id and offset),
// with a count of the sends not handed back yet. An observer that keeps a
// region it is sent over and over (the manager keeps every registered one)
// costs one entry; each region it hands back returns one send, and the
// subject lets go of the region when the last send has come back. The
// count is 64 bits wide: at a billion sends a second it would take five
// centuries to wrap.
//
// Single-threaded: used only from the object's entries.
#ifndef PLATFORM_RUNTIME_SUBJECT_H_
#define PLATFORM_RUNTIME_SUBJECT_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/os/types.h"
#include "region/rc_region.h"

namespace counters {
struct ConnectionCounts;  // platform/transport/counter_page.h, not part of the installed headers
}

class OSubject {
 public:
  // The most notifications queued for one observer: twice the manager's
  // default bound on the requests one peer may have held (131,072), so that
  // one registration can answer all of them into one requester's queue. A
  // queued notification of one region costs 9 bytes, so a full queue is
  // about 2.4 MB (manager/shared_mem_mgr.h checks the relation).
  static constexpr uint32_t MaxQueue = 262144;
  // The most distinct regions sent to one observer and not handed back
  // yet: at least every region that a registry keeps (the manager checks
  // MaxKeptRegions against it), so an honest observer never reaches it.
  static constexpr uint32_t MaxOutstanding = 65536;

  OSubject();
  ~OSubject();
  OSubject(const OSubject&) = delete;
  OSubject& operator=(const OSubject&) = delete;

  // Where observers send ready messages. oSUCCESS; oALREADY_CONNECTED once
  // an observer is connected.
  OStatus SetReadyEntry(const EntryAddress& entry);

  // A message that reached the control entry: the system's word of a
  // connection it made (KindAccept), a control message, or the system's
  // disconnection. `status` is oSUCCESS.
  //
  // The subject takes the first control message of each connection that
  // the system told it of, and refuses a later one with oALREADY_CONNECTED
  // (so its connections are bounded by those the system made). A subject
  // never told of one and run without a system (a unit test) takes every
  // control as the first of its connection.
  void ControlHandler(const void* msg, OStatus status);
  // A ready message that reached the ready entry.
  void ReadyHandler(const void* msg);

  // Queues `region` for `observer` (its notify entry) with one added
  // reference. oNOT_CONNECTED and nothing queued when that observer is not
  // connected, and the notification is counted as lost for that address in
  // the object's counter page (objrun status shows it); nothing queued
  // while it has withdrawn readiness.
  OStatus SetData(const EntryAddress& observer, RCRegion* region);
  // Closes what is queued for `observer` into one notification and sends
  // when the observer's flow control allows. oNOT_CONNECTED when not
  // connected.
  OStatus Notify(const EntryAddress& observer);

  // SetData and Notify for every connected observer, in the order of
  // connection: what a peer whose subject has one natural audience uses.
  // oNOT_CONNECTED when no observer is connected.
  OStatus SetData(RCRegion* region);
  OStatus NotifyObservers();
  // The notify entry of the i-th connected observer; {0, -1} out of range.
  EntryAddress ObserverAt(int index) const;

  // The object id of the subject's own entries.
  OID GetOID() const;
  // Observers connected now.
  int NumberOfObservers() const;
  bool IsConnected(const EntryAddress& observer) const;

  // What one connection has seen so far, for a peer that watches its own
  // traffic. Counts of notifications, not of regions.
  struct Counts {
    bool ready = false;    // the next notification would go at once
    uint32_t queued = 0;   // closed and waiting for the observer
    uint32_t sent = 0;     // sent to the observer
    uint32_t skipped = 0;  // left out by the observer's skipCount
    uint32_t dropped = 0;  // the oldest, past the observer's maxQueue, or not sendable
  };
  // False (and `counts` untouched) when `observer` is not connected.
  bool CountsOf(const EntryAddress& observer, Counts* counts) const;

 private:
  struct Connection;
  Connection* Find(const EntryAddress& observer) const;
  void Connect(const void* msg, OStatus status);
  // The status that the connection of `observerConnect` allows a control
  // message: oSUCCESS for the first, oALREADY_CONNECTED for a later one,
  // oNOT_FOUND for a connection the
  // system did not make. Marks the connection as having had its control.
  OStatus TakeConnection(const EntryAddress& observerConnect);
  // The counter slot objrun named for the connection of `observerConnect`;
  // null when it named none (or none in the page).
  counters::ConnectionCounts* SlotOf(const EntryAddress& observerConnect) const;
  void Disconnect(const EntryAddress& observerConnect);
  // Sends what the observer's flow control allows now.
  void Send(Connection* connection);
  // The observer holds MaxOutstanding sends: said once, nothing goes.
  void AtOutstandingBound(Connection* connection);
  // The notification of `taken` queued ones could not be sent: dropped.
  void NotSent(Connection* connection, size_t taken);

  EntryAddress ready_;
  bool readySet_;
  std::vector<Connection*> connections_;  // in the order of connection
  // The same by the observer's notify entry: what a ready or a SetData
  // names is found by a lookup, so a peer's bogus ready costs no walk.
  std::map<uint64_t, Connection*> byNotify_;
  // A connection the system made (KindAccept): whether its control has
  // come, and its slot in the object's counter page.
  struct Accepted {
    bool controlled = false;
    uint32_t slot = 0;
  };
  // By the observer's connect entry.
  std::map<uint64_t, Accepted> accepted_;
  bool toldOfAny_ = false;
};

// The control entry of `subject` in the form every object has it: the
// subject's ControlHandler, then ReturnFromEntry, except for a message whose
// sender is this object itself. That one came by a direct call from an
// observer of this object, whose entry is still running, and the call
// returns to it.
void RunControlEntry(OSubject* subject, void* msg);

#endif  // PLATFORM_RUNTIME_SUBJECT_H_
