// The connections that the service manager made, and what their handshakes
// announced. Object-to-object messages travel only along these: between
// the subject's and the observer's objects of a connection, and a
// notification only to a notify entry that an observer of that subject's
// object announced in its control message.
#ifndef OBJRUN_CONNECTION_TABLE_H_
#define OBJRUN_CONNECTION_TABLE_H_

#include <vector>

#include "platform/os/types.h"

struct Connection {
  EntryAddress subject;   // the subject's registered control entry
  EntryAddress observer;  // the observer's registered connect entry
  int line;               // of the boot file's connect directive
  bool settled;           // the observer reported the handshake finished
};

class ConnectionTable {
 public:
  void Add(const EntryAddress& subject, const EntryAddress& observer, int line);

  // The connection made between exactly these entries, or null.
  Connection* Find(const EntryAddress& subject, const EntryAddress& observer);

  // Whether a connection joins objects `a` and `b`, in either role.
  bool Joined(OID a, OID b) const;

  // The observer's control message to subject object `subject` named `notify`.
  void AnnounceNotify(OID subject, const EntryAddress& notify);
  bool NotifyAnnounced(OID subject, const EntryAddress& notify) const;

  // Removes and answers every connection of object `oid`, and forgets the
  // notify entries announced by it or for it.
  std::vector<Connection> RemoveObject(OID oid);

  // Connections whose observer has not reported the handshake finished.
  std::vector<Connection> Unsettled() const;

 private:
  struct Announced {
    OID subject;
    EntryAddress notify;
  };
  std::vector<Connection> connections_;
  std::vector<Announced> announced_;
};

#endif  // OBJRUN_CONNECTION_TABLE_H_
