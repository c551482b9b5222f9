// Basic types of the object runtime and the operating system calls.
//
// Everything here may travel in a message or lie in shared memory, so every
// type is fixed-width and every layout is pinned.
//
// Threading: an object runs one entry at a time on its only thread; nothing
// in the platform takes a lock.
#ifndef PLATFORM_OS_TYPES_H_
#define PLATFORM_OS_TYPES_H_

#include <cstddef>
#include <cstdint>

// Result of an object runtime call; 0 is success.
using OStatus = int32_t;
// Result of an operating system call; 0 is success.
using sError = int32_t;
// An object's identifier, handed out by the system. 0 names the system itself.
using OID = uint32_t;
// A system-wide identifier of one shared memory region.
using MemoryRegionID = uint32_t;

// Runtime statuses.
constexpr OStatus oSUCCESS = 0;
constexpr OStatus oFAIL = 1;
constexpr OStatus oNOT_CONNECTED_ANY = 2;  // AssertReady/WithdrawReady with no subject
constexpr OStatus oINVALID_ARG = 3;
constexpr OStatus oNOT_CONNECTED = 4;  // SetData/Notify for an observer not connected
constexpr OStatus oNO_MEMORY = 5;
constexpr OStatus oNOT_FOUND = 6;
constexpr OStatus oALREADY_CONNECTED = 7;  // SetReadyEntry/SetNotify after connection

// Operating system statuses.
constexpr sError sSUCCESS = 0;
constexpr sError sFAIL = -1;
constexpr sError sINVALID = -2;
constexpr sError sUNAVAILABLE = -3;
constexpr sError sNO_MEMORY = -4;
constexpr sError sNOT_FOUND = -5;
constexpr sError sDENIED = -6;

// Names one entry of one object: the address of every subject and observer.
struct EntryAddress {
  OID oid;
  int32_t selector;
};
static_assert(sizeof(EntryAddress) == 8, "EntryAddress travels in messages");
static_assert(offsetof(EntryAddress, oid) == 0, "EntryAddress layout");
static_assert(offsetof(EntryAddress, selector) == 4, "EntryAddress layout");

inline bool operator==(const EntryAddress& a, const EntryAddress& b) {
  return a.oid == b.oid && a.selector == b.selector;
}
inline bool operator!=(const EntryAddress& a, const EntryAddress& b) { return !(a == b); }

// One number for an entry, for ordered and hashed tables of entries.
inline uint64_t EntryKey(const EntryAddress& entry) {
  return (static_cast<uint64_t>(entry.oid) << 32) | static_cast<uint32_t>(entry.selector);
}

#endif  // PLATFORM_OS_TYPES_H_
