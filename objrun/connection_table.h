// The connections that the service manager made. Object-to-object messages
// travel only along these, on the channel between the subject's and the
// observer's objects of a connection, which objrun makes with the first
// connection that joins them; what a handshake announced is the business of
// the two ends of that channel.
#ifndef OBJRUN_CONNECTION_TABLE_H_
#define OBJRUN_CONNECTION_TABLE_H_

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "platform/os/types.h"

struct Connection {
  EntryAddress subject;   // the subject's registered control entry
  EntryAddress observer;  // the observer's registered connect entry
  int line;               // of the boot file's connect directive
  uint32_t slot;          // in the subject's counter page: the directive's index
  bool settled;           // the observer reported the handshake finished
};

// The key of the pair of objects `a` and `b`, whichever comes first: the
// lower id, then the higher.
std::pair<OID, OID> ObjectPair(OID a, OID b);

class ConnectionTable {
 public:
  void Add(const EntryAddress& subject, const EntryAddress& observer, int line, uint32_t slot);

  // The connection made between exactly these entries, or null.
  Connection* Find(const EntryAddress& subject, const EntryAddress& observer);

  // Whether a connection joins objects `a` and `b`, in either role.
  bool Joined(OID a, OID b) const;

  // The observer reported the handshake of `connection` finished.
  void Settle(Connection* connection);

  // Removes and answers every connection of object `oid`, in the order of
  // their lines.
  std::vector<Connection> RemoveObject(OID oid);

  // Connections whose observer has not reported the handshake finished, in
  // the order of their lines.
  std::vector<Connection> Unsettled() const;
  bool AllSettled() const { return unsettled_ == 0; }
  // Every connection, in the order of their lines.
  std::vector<Connection> All() const;

 private:
  static std::vector<Connection> ByLine(std::vector<Connection> connections);

  std::map<std::pair<uint64_t, uint64_t>, Connection> connections_;  // by (subject, observer)
  std::map<std::pair<OID, OID>, uint32_t> joined_;  // (lower oid, higher) -> connections
  size_t unsettled_ = 0;
};

#endif  // OBJRUN_CONNECTION_TABLE_H_
