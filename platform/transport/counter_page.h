// The counters an object keeps of its own messaging, in a page of shared
// memory that objrun makes for it and maps read-only.
//
// The object is the page's one writer: plain stores of aligned 32-bit
// words, no message per count. objrun reads the page whenever it is asked
// to show the system at work; it shows the values as the object reported
// them (the object may lie) and checks every one against its bounds before
// it uses it (CounterView).
//
// The page holds the object's own counts, whether it runs an entry now,
// the notifications its subjects set for observers they are not connected
// to (lost: they went nowhere), and a slot per connection in which the
// object is the subject. The page
// is made before the object starts, when nobody knows yet which services
// it will offer, so objrun gives it a slot for every connect line of the
// boot file (the slot of a line is its index) and names a connection's
// slot when it tells the subject of it (KindAccept).
#ifndef PLATFORM_TRANSPORT_COUNTER_PAGE_H_
#define PLATFORM_TRANSPORT_COUNTER_PAGE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/os/sealed_memory.h"

namespace counters {

// The object's own messaging. Data messages (to and from objects: on its
// channels and to itself) are counted apart from its messages to and from
// objrun (lifecycle, system calls, connections), so that a view of the
// traffic between objects is not swamped by the start-up.
struct ObjectCounts {
  uint32_t sent;            // data messages it sent
  uint32_t received;        // data messages handed to its entries
  uint32_t dropped;         // messages dropped: at a full backlog, or malformed from a peer
  uint32_t backlog;         // messages waiting in its channels' backlogs now
  uint32_t systemSent;      // messages it sent to objrun
  uint32_t systemReceived;  // messages from objrun handed to its entries
};
static_assert(sizeof(ObjectCounts) == 24, "layout");
static_assert(offsetof(ObjectCounts, systemSent) == 16, "layout");

// One connection, as its subject keeps it.
struct ConnectionCounts {
  uint32_t used;     // 1 once the subject has the connection; else the rest means nothing
  uint32_t ready;    // 1: the next notification goes at once
  uint32_t queued;   // notifications waiting for the observer
  uint32_t sent;     // notifications sent
  uint32_t skipped;  // left out by the observer's skipCount
  uint32_t dropped;  // the oldest past the observer's maxQueue, or not sendable
  uint32_t reserved[2];
};
static_assert(sizeof(ConnectionCounts) == 32, "layout");
static_assert(offsetof(ConnectionCounts, dropped) == 20, "layout");

// How the object's loop waited: what a request costs it in wake-ups and
// doorbells, read by the benchmarks (objrun shows none of it).
struct LoopCounts {
  uint32_t wakeUps;      // waits in epoll that ended with something to look at
  uint32_t idleWakeUps;  // of those, the ones that found nothing new
  uint32_t doorbells;    // doorbell writes it made to its peers
  uint32_t spinHits;     // waits that the spin budget ended, with no sleep
};
static_assert(sizeof(LoopCounts) == 16, "layout");

// Notifications set for one observer address that the subject is not
// connected to (OSubject::SetData answered oNOT_CONNECTED): each went
// nowhere, as the region manager's answer to a requester without the
// connect line from its SendRegion subject does.
struct LostEntry {
  uint32_t oid;  // the observer's address
  int32_t selector;
  uint32_t count;  // 0: the entry is free; written last, so the address is there first
  uint32_t reserved;
};
static_assert(sizeof(LostEntry) == 16, "layout");
static_assert(offsetof(LostEntry, count) == 8, "layout");

// The most observer addresses counted apart; the rest go to `other`
// together, so that a peer naming a new address at every request (the
// manager answers whatever requester a request names) costs the page
// nothing more.
constexpr uint32_t MaxLostObservers = 16;

struct LostCounts {
  LostEntry entries[MaxLostObservers];  // taken in order; the free ones last
  uint32_t other;                       // for addresses beyond the entries
  uint32_t reserved[3];
};
static_assert(sizeof(LostCounts) == 272, "layout");
static_assert(offsetof(LostCounts, other) == 256, "layout");

struct PageHeader {
  LoopCounts loop;
  ObjectCounts object;
  uint32_t inEntry;  // 1 while the object runs an entry of its loop
  uint32_t reserved2;
  LostCounts lost;
};
static_assert(sizeof(PageHeader) == 320, "layout");
static_assert(offsetof(PageHeader, loop) == 0, "layout");
static_assert(offsetof(PageHeader, object) == 16, "layout");
static_assert(offsetof(PageHeader, inEntry) == 40, "layout");
static_assert(offsetof(PageHeader, lost) == 48, "layout");

// Bytes of a page with `slots` connection slots, a whole number of pages.
size_t PageBytes(uint32_t slots);

// ---- the object's side ------------------------------------------------

// This process's counters: in the page objrun handed over (the descriptor
// in OBJRUN_COUNTERS), else in private memory. Never null.
ObjectCounts* Mine();
// This process's loop counts, in the same page.
LoopCounts* MyLoop();
// The slot objrun named for a connection; null when `slot` is outside the
// page (then the connection is not counted in it).
ConnectionCounts* Slot(uint32_t slot);
// Whether an entry of the loop runs now, so that objrun does not take a
// busy object for an idle one.
void SetInEntry(bool running);
// One notification lost: set for the observer at (oid, selector), to which
// the subject is not connected. A scan of MaxLostObservers entries: the
// path of a mistake, never of a notification that goes.
void CountLost(uint32_t oid, int32_t selector);

// ---- objrun's side ----------------------------------------------------

// What objrun can believe of a value in an object's page.
struct Checked {
  uint32_t value = 0;
  bool sane = false;  // within its bounds; else show it as unknown
};

struct ObjectView {
  Checked sent, received, dropped, backlog, systemSent, systemReceived;
};

struct ConnectionView {
  bool used = false;  // the subject has reported the connection
  Checked ready, queued, sent, skipped, dropped;
};

// The lost notifications of one observer address, as the object wrote them.
struct LostObserver {
  uint32_t oid = 0;
  int32_t selector = 0;
  Checked count;
};

struct LostView {
  std::vector<LostObserver> observers;  // the entries in use, in page order
  Checked other;                        // for the addresses beyond them
};

// objrun's read-only mapping of one object's page.
class CounterView {
 public:
  // A new page with `slots` connection slots, zeroed. Null when no memory.
  static std::unique_ptr<CounterView> Create(uint32_t slots);
  ~CounterView();
  CounterView(const CounterView&) = delete;
  CounterView& operator=(const CounterView&) = delete;

  // The page's descriptor, to hand to the object (objrun keeps it open
  // until the object has it).
  int Fd() const { return memory_.Fd(); }
  // The object has its descriptor: objrun needs only its mapping.
  void CloseFd() { memory_.CloseFd(); }
  uint32_t Slots() const { return slots_; }

  // The object's counts; `maxBacklog`: the most messages its channels'
  // backlogs can hold.
  ObjectView Object(uint32_t maxBacklog) const;
  // The counts of slot `slot`; nothing used when out of range. `maxQueued`:
  // the most notifications a subject can hold for one observer.
  ConnectionView Connection(uint32_t slot, uint32_t maxQueued) const;
  // Whether the object says it runs an entry now (1; any other value is
  // not believed).
  bool InEntry() const;
  // The notifications the object's subjects set for observers they were
  // not connected to: the MaxLostObservers entries are read whatever the
  // page says, and an entry with a count of 0 is free.
  LostView Lost() const;

 private:
  explicit CounterView(uint32_t slots);

  os::SealedView memory_;
  const volatile uint32_t* words_;
  uint32_t slots_;
};

}  // namespace counters

#endif  // PLATFORM_TRANSPORT_COUNTER_PAGE_H_
