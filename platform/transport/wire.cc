#include "platform/transport/wire.h"

#include <cassert>
#include <cstring>

namespace wire {

Frame::Frame(uint32_t kind, uint32_t oid, int32_t selector, const void* payload,
             uint32_t payloadBytes) {
  assert(payloadBytes <= MaxMessageBytes - HeaderSize);
  if (payloadBytes > MaxMessageBytes - HeaderSize) payloadBytes = 0;
  uint32_t length = HeaderSize + (payloadBytes + 3) / 4 * 4;
  Header header{length, kind, oid, selector};
  std::memcpy(words_, &header, sizeof(header));
  if (payloadBytes > 0) {
    // The padding of the last word is zero, never stack garbage.
    words_[length / 4 - 1] = 0;
    std::memcpy(words_ + HeaderSize / 4, payload, payloadBytes);
  }
}

MessageView::MessageView(const void* msg)
    : bytes_(static_cast<const uint8_t*>(msg)), header_{0, 0, 0, 0}, valid_(false) {
  if (bytes_ == nullptr) return;
  // Word 0 first: only once it says the header is there may the rest be read.
  uint32_t length = 0;
  std::memcpy(&length, bytes_, sizeof(length));
  if (length < HeaderSize || length % 4 != 0 || length > MaxMessageBytes) return;
  std::memcpy(&header_, bytes_, sizeof(header_));
  valid_ = true;
}

bool MessageView::Read(void* out, uint32_t bytes) const {
  if (PayloadBytes() < bytes) return false;
  if (bytes > 0) std::memcpy(out, bytes_ + HeaderSize, bytes);
  return true;
}

std::string KindName(uint32_t kind) {
  switch (kind) {
    case KindLifecycle:
      return "KindLifecycle";
    case KindExit:
      return "KindExit";
    case KindConnect:
      return "KindConnect";
    case KindAccept:
      return "KindAccept";
    case KindDisconnect:
      return "KindDisconnect";
    case KindSysReply:
      return "KindSysReply";
    case KindChannel:
      return "KindChannel";
    case KindChannelEnded:
      return "KindChannelEnded";
    case KindCreatorEnded:
      return "KindCreatorEnded";
    case KindLifecycleDone:
      return "KindLifecycleDone";
    case KindRegisterService:
      return "KindRegisterService";
    case KindWithdrawServices:
      return "KindWithdrawServices";
    case KindShmNew:
      return "KindShmNew";
    case KindShmAllow:
      return "KindShmAllow";
    case KindShmDelete:
      return "KindShmDelete";
    case KindShmAttach:
      return "KindShmAttach";
    case KindShmDetach:
      return "KindShmDetach";
    case KindConnected:
      return "KindConnected";
    case KindControl:
      return "KindControl";
    case KindControlAck:
      return "KindControlAck";
    case KindReady:
      return "KindReady";
    case KindNotify:
      return "KindNotify";
  }
  return "kind " + std::to_string(kind);
}

std::string EntryText(const EntryAddress& entry) {
  return std::to_string(entry.oid) + ":" + std::to_string(entry.selector);
}

}  // namespace wire
