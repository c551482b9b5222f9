#include "platform/transport/counter_page.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/os/environment.h"
#include "platform/os/launch.h"
#include "platform/os/sealed_memory.h"

namespace counters {
namespace {

constexpr size_t PageSize = 4096;

// The page this process writes: objrun's, or a private one.
struct Own {
  PageHeader* header = nullptr;
  ConnectionCounts* slots = nullptr;
  // Stays 0 with the private page, so Slot then answers null for every index.
  uint32_t count = 0;
};

Own MapOwn() {
  Own own;
  unsigned long fd = 0;
  if (environment::Number(launch::CountersFd, environment::MaxDescriptor, &fd)) {
    struct stat st;
    if (fstat(static_cast<int>(fd), &st) == 0 && st.st_size >= static_cast<off_t>(PageSize) &&
        st.st_size <= static_cast<off_t>(PageBytes(0xffff))) {
      void* base = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE,
                        MAP_SHARED, static_cast<int>(fd), 0);
      close(static_cast<int>(fd));
      if (base != MAP_FAILED) {
        own.header = static_cast<PageHeader*>(base);
        own.slots = reinterpret_cast<ConnectionCounts*>(own.header + 1);
        own.count = static_cast<uint32_t>((static_cast<size_t>(st.st_size) - sizeof(PageHeader)) /
                                          sizeof(ConnectionCounts));
      }
    }
  }
  // The number names a descriptor that is closed now: nothing later in this
  // process, nor a child it starts, may take it for the page.
  unsetenv(launch::CountersFd);
  if (own.header == nullptr) own.header = new PageHeader{};
  return own;
}

// Never destroyed: counting goes on in static destructors.
const Own& OwnPage() {
  static const Own* own = new Own(MapOwn());
  return *own;
}

// The other process may store while this loads: the atomic load yields a whole word, but relaxed
// order promises nothing between two words.
uint32_t Load(const volatile uint32_t* word) {
  return __atomic_load_n(const_cast<const uint32_t*>(word), __ATOMIC_RELAXED);
}

// Keeps a value beyond the bound and only marks it: 7 against a bound of 1 gives {7, false}.
Checked Within(uint32_t value, uint32_t most) { return Checked{value, value <= most}; }

}  // namespace

size_t PageBytes(uint32_t slots) {
  size_t bytes = sizeof(PageHeader) + size_t{slots} * sizeof(ConnectionCounts);
  // Rounds up to whole pages: 4096 bytes stay 4096, 4097 become 8192.
  return (bytes + PageSize - 1) / PageSize * PageSize;
}

ObjectCounts* Mine() { return &OwnPage().header->object; }

LoopCounts* MyLoop() { return &OwnPage().header->loop; }

ConnectionCounts* Slot(uint32_t slot) {
  const Own& own = OwnPage();
  return slot < own.count ? &own.slots[slot] : nullptr;
}

void SetInEntry(bool running) { OwnPage().header->inEntry = running ? 1 : 0; }

void CountLost(uint32_t oid, int32_t selector) {
  LostCounts& lost = OwnPage().header->lost;
  for (LostEntry& entry : lost.entries) {
    if (entry.count == 0) {
      // A free entry: the address first, then the count that says it is in
      // use, so that objrun never reads a count with another's address.
      entry.oid = oid;
      entry.selector = selector;
      __atomic_store_n(&entry.count, 1u, __ATOMIC_RELEASE);
      return;
    }
    if (entry.oid == oid && entry.selector == selector) {
      // Counts that only grow: at the top they stay there.
      if (entry.count != UINT32_MAX)
        __atomic_store_n(&entry.count, entry.count + 1, __ATOMIC_RELAXED);
      return;
    }
  }
  if (lost.other != UINT32_MAX) __atomic_store_n(&lost.other, lost.other + 1, __ATOMIC_RELAXED);
}

std::unique_ptr<CounterView> CounterView::Create(uint32_t slots) {
  std::unique_ptr<CounterView> view(new CounterView(slots));
  return view->memory_.Valid() ? std::move(view) : nullptr;
}

// The object may write the page but never resize it under objrun's mapping.
CounterView::CounterView(uint32_t slots)
    : memory_("counters", PageBytes(slots)),
      words_(memory_.Words()),
      slots_(static_cast<uint32_t>((PageBytes(slots) - sizeof(PageHeader)) /
                                   sizeof(ConnectionCounts))) {}

CounterView::~CounterView() = default;

ObjectView CounterView::Object(uint32_t maxBacklog) const {
  // Byte offsets are divided by 4 because words_ counts in 32-bit words; the indexes below must
  // follow the field order of ObjectCounts.
  const volatile uint32_t* object = words_ + offsetof(PageHeader, object) / 4;
  ObjectView view;
  // Counts that only grow have no bound but their width.
  view.sent = Checked{Load(object + 0), true};
  view.received = Checked{Load(object + 1), true};
  view.dropped = Checked{Load(object + 2), true};
  view.backlog = Within(Load(object + 3), maxBacklog);
  view.systemSent = Checked{Load(object + 4), true};
  view.systemReceived = Checked{Load(object + 5), true};
  return view;
}

bool CounterView::InEntry() const { return Load(words_ + offsetof(PageHeader, inEntry) / 4) == 1; }

LostView CounterView::Lost() const {
  const volatile uint32_t* lost = words_ + offsetof(PageHeader, lost) / 4;
  LostView view;
  for (uint32_t i = 0; i < MaxLostObservers; ++i) {
    const volatile uint32_t* entry = lost + i * sizeof(LostEntry) / 4;
    const uint32_t count = __atomic_load_n(
        const_cast<const uint32_t*>(entry + offsetof(LostEntry, count) / 4), __ATOMIC_ACQUIRE);
    if (count == 0) continue;
    // Any address may be one the object was asked to notify (the manager
    // answers the address a request names): objrun only shows it, and
    // names it only when it is an object of the run.
    view.observers.push_back(
        LostObserver{Load(entry), static_cast<int32_t>(Load(entry + 1)), Checked{count, true}});
  }
  view.other = Checked{Load(lost + offsetof(LostCounts, other) / 4), true};
  return view;
}

ConnectionView CounterView::Connection(uint32_t slot, uint32_t maxQueued) const {
  ConnectionView view;
  if (slot >= slots_) return view;
  const volatile uint32_t* words =
      words_ + (sizeof(PageHeader) + size_t{slot} * sizeof(ConnectionCounts)) / 4;
  view.used = Load(words + 0) == 1;
  // A slot given up by its subject has used at 0, so its leftover counts are not read.
  if (!view.used) return view;
  view.ready = Within(Load(words + 1), 1);
  view.queued = Within(Load(words + 2), maxQueued);
  view.sent = Checked{Load(words + 3), true};
  view.skipped = Checked{Load(words + 4), true};
  view.dropped = Checked{Load(words + 5), true};
  return view;
}

}  // namespace counters
