// A producer on the kit that streams one key: Register(key, bytes, size)
// again and again, each once the manager has taken the last
// (OnRegistrationTaken), as a producer that publishes versions of one
// value does. For bench/stream_rss.sh, which reads the resident memory of
// the streamer, the manager and objrun at its two marks.
//
// Its environment: STREAM_COUNT (registrations after the warm-up, default
// 1000000), STREAM_WARMUP (default 10000). It prints, on standard output,
//   streamer: warm N         after the warm-up, then waits STREAM_PAUSE_MS
//                            (default 1000) in the entry for the sample
//   streamer: done N         after the count, and waits the same
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "kit/region_peer.h"

namespace {

long Setting(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

class Streamer : public RegionPeer {
 public:
  Streamer()
      : RegionPeer("Streamer"),
        warmup_(Setting("STREAM_WARMUP", 10000)),
        count_(Setting("STREAM_COUNT", 1000000)),
        pause_(Setting("STREAM_PAUSE_MS", 1000)),
        bytes_(100, 'v') {}

 protected:
  void OnStart() override { Put(); }

  void OnRegistrationTaken() override {
    if (done_ == warmup_) Mark("warm");
    if (done_ == warmup_ + count_) return Mark("done");
    if (done_ < warmup_ + count_) Put();
  }

 private:
  void Put() {
    bytes_[0] = static_cast<char>('a' + done_ % 26);
    Register(3, bytes_.data(), static_cast<uint32_t>(bytes_.size()));
    ++done_;
  }

  void Mark(const char* what) {
    std::cout << "streamer: " << what << " " << done_ << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_));
  }

  const long warmup_;
  const long count_;
  const long pause_;
  std::vector<char> bytes_;
  long done_ = 0;
};

Streamer self;

}  // namespace

int main() { return RunObject(RegionPeer::Entries()); }
