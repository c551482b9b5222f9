// The connections that the service manager made, and what their handshakes
// announced. Object-to-object messages travel only along these: between
// the subject's and the observer's objects of a connection, and a
// notification only to a notify entry that an observer of that subject's
// object announced in its control message.
//
// Each connection announces at most once: the first control routed for it
// wins, so what the table holds is bounded by the connections made.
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
  bool settled;           // the observer reported the handshake finished
  bool controlled;        // a control message for it has been routed
  EntryAddress notify;    // the notify entry that control announced
};

class ConnectionTable {
 public:
  void Add(const EntryAddress& subject, const EntryAddress& observer, int line);

  // The connection made between exactly these entries, or null.
  Connection* Find(const EntryAddress& subject, const EntryAddress& observer);

  // Whether a connection joins objects `a` and `b`, in either role.
  bool Joined(OID a, OID b) const;

  // The observer's first control message for `connection` named `notify`;
  // a later one changes nothing and answers false.
  bool Announce(Connection* connection, const EntryAddress& notify);
  // Whether an observer of subject object `subject` announced `notify`.
  bool NotifyAnnounced(OID subject, const EntryAddress& notify) const;

  // The observer reported the handshake of `connection` finished.
  void Settle(Connection* connection);

  // Removes and answers every connection of object `oid`, in the order of
  // their lines, with what they announced.
  std::vector<Connection> RemoveObject(OID oid);

  // Connections whose observer has not reported the handshake finished, in
  // the order of their lines.
  std::vector<Connection> Unsettled() const;
  bool AllSettled() const { return unsettled_ == 0; }

 private:
  static uint64_t Key(const EntryAddress& entry);
  static std::pair<OID, OID> Pair(OID a, OID b);
  static std::vector<Connection> ByLine(std::vector<Connection> connections);

  std::map<std::pair<uint64_t, uint64_t>, Connection> connections_;  // by (subject, observer)
  std::map<std::pair<OID, OID>, uint32_t> joined_;          // (lower oid, higher) -> connections
  std::map<std::pair<OID, uint64_t>, uint32_t> announced_;  // (subject oid, notify) -> connections
  size_t unsettled_ = 0;
};

#endif  // OBJRUN_CONNECTION_TABLE_H_
