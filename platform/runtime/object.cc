#include "platform/runtime/object.h"

#include <cstring>

#include "platform/runtime/messaging.h"

namespace {

// A lifecycle message comes from the system alone. A null message is a
// handler called directly, without a system (a unit test).
bool IsLifecycleMessage(const SystemEvent& event) {
  if (event.Message() == nullptr) return true;
  wire::MessageView msg(event.Message());
  return msg.Is(wire::KindLifecycle, 0) && msg.Sender() == 0;
}

void ReportNotLifecycle(const char* where) {
  messaging::ReportError(where, "not a lifecycle message from the system");
}

void AnswerLifecycle(int32_t selector, OStatus status) {
  wire::LifecycleDonePayload done{selector, status};
  messaging::SendToSystem(wire::KindLifecycleDone, &done, sizeof(done));
}

}  // namespace

// The link to the system opens here, ahead of every entry, so that the
// memory calls find their way to the system from the first one on.
OObject::OObject() : oid(SelfOID()) { messaging::HasSystem(); }

OObject::~OObject() = default;

OStatus OObject::DoInit(const SystemEvent&) { return oSUCCESS; }
OStatus OObject::DoStart(const SystemEvent&) { return oSUCCESS; }
OStatus OObject::DoStop(const SystemEvent&) { return oSUCCESS; }
OStatus OObject::DoDestroy(const SystemEvent&) { return oSUCCESS; }

void OObject::InitHandler(const SystemEvent& event) {
  if (!IsLifecycleMessage(event)) return ReportNotLifecycle("OObject::InitHandler");
  AnswerLifecycle(0, DoInit(event));
}

void OObject::StartHandler(const SystemEvent& event) {
  if (!IsLifecycleMessage(event)) return ReportNotLifecycle("OObject::StartHandler");
  AnswerLifecycle(1, DoStart(event));
}

void OObject::StopHandler(const SystemEvent& event) {
  if (!IsLifecycleMessage(event)) return ReportNotLifecycle("OObject::StopHandler");
  AnswerLifecycle(2, DoStop(event));
}

void OObject::DestroyHandler(const SystemEvent& event) {
  if (!IsLifecycleMessage(event)) return ReportNotLifecycle("OObject::DestroyHandler");
  OStatus status = DoDestroy(event);
  CleanUpServiceEntriesOf();
  AnswerLifecycle(3, status);
}

OStatus OObject::RegisterServiceEntry(const EntryAddress& entry, const char* name) {
  if (name == nullptr || entry.oid != oid) return oINVALID_ARG;
  size_t length = strnlen(name, wire::MaxServiceName + 1);
  if (length == 0 || length > wire::MaxServiceName) return oINVALID_ARG;
  wire::RegisterServicePayload payload{};
  payload.entry = entry;
  std::memcpy(payload.name, name, length);
  bool sent = messaging::SendToSystem(wire::KindRegisterService, &payload, sizeof(payload));
  return sent ? oSUCCESS : oFAIL;
}

OStatus OObject::CleanUpServiceEntriesOf() {
  return messaging::SendToSystem(wire::KindWithdrawServices, nullptr, 0) ? oSUCCESS : oFAIL;
}
