// What the handler of the system calls (SystemCalls) needs of the run's
// objects: reaching them, naming them, and recording their lifecycle
// answers. The run's ObjectTable is one; a test's fake is another.
#ifndef OBJRUN_OBJECT_DIRECTORY_H_
#define OBJRUN_OBJECT_DIRECTORY_H_

#include <cstdint>
#include <string>

#include "objrun/lifecycle.h"
#include "objrun/object_link.h"
#include "platform/os/types.h"

class ObjectDirectory {
 public:
  virtual ~ObjectDirectory() = default;
  // Hands a message (with descriptor `fd` when not null, and `instead` to
  // send when the descriptor cannot go: ObjectLink::Send) to object `to`.
  // False when it cannot take it.
  bool Deliver(OID to, const void* msg, uint32_t bytes, const SharedDescriptor& fd = nullptr,
               const void* instead = nullptr) {
    return DeliverAll(to, msg, bytes, fd != nullptr ? SharedDescriptors{fd} : SharedDescriptors{},
                      instead);
  }
  // The same with several descriptors; without `instead`, none of them is
  // optional.
  virtual bool DeliverAll(OID to, const void* msg, uint32_t bytes, const SharedDescriptors& fds,
                          const void* instead = nullptr) = 0;
  // Whether `oid` names an object that is still running.
  virtual bool IsRunning(OID oid) const = 0;
  // "object 2 (path)"; "the system" for 0.
  virtual std::string Describe(OID oid) const = 0;
  // Object `from` answered lifecycle message `selector`: recorded in its
  // lifecycle::State, where the run waiting for it reads it. Says what the
  // answer was to; Forgotten when `from` is not in the directory.
  virtual lifecycle::Answer LifecycleAnswered(OID from, int32_t selector) = 0;
};

#endif  // OBJRUN_OBJECT_DIRECTORY_H_
