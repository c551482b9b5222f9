// How often a line that a message can cause is said: the first at once,
// later ones as a count at most once a second, so that a peer that floods
// cannot flood the log as well (nor spend the receiver's time writing it).
//
// DropReport is one cause: its caller words the count itself. LineLimits
// is a table of them by the line's own text, for callers whose lines read
// the same each time for the same cause (the peer, the entry, the reason
// are in the text): the first line is written exactly as it is, a repeat
// within the second only counted, and the next one due reads
//
//     <the line> (N times in the last S s)
//
// N being the lines it speaks for (this one included) since the line
// before, S the seconds since then. The table holds at most MaxCauses
// texts; a text it has no room for shares one further instance, whose
// repeats read "<the line> (N lines of other causes in the last S s)". A
// cause quiet for ForgetAfter is forgotten, so that the room comes back.
//
// Callers write the line through their own line function, on their own
// stream: these only say whether, and what follows the line.
#ifndef PLATFORM_TRANSPORT_DROP_REPORT_H_
#define PLATFORM_TRANSPORT_DROP_REPORT_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>

class DropReport {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts one drop. True when a line is due now; `count` is then the
  // drops it speaks for (this one included) and the count starts again.
  bool Due(uint32_t* count) { return Due(Clock::now(), count, nullptr); }
  // The same at `now`; `since` (when not null) gets the time since the
  // line before, or 0 for the first.
  bool Due(Clock::time_point now, uint32_t* count, Clock::duration* since) {
    ++pending_;
    if (said_ && now - last_ < std::chrono::seconds(1)) return false;
    if (since != nullptr) *since = said_ ? now - last_ : Clock::duration::zero();
    said_ = true;
    last_ = now;
    *count = pending_;
    pending_ = 0;
    return true;
  }

  // Nothing counted waits to be said and the last line is `quiet` old:
  // forgetting this report changes no line.
  bool Quiet(Clock::time_point now, Clock::duration quiet) const {
    return pending_ == 0 && now - last_ >= quiet;
  }

 private:
  Clock::time_point last_{};
  bool said_ = false;
  uint32_t pending_ = 0;
};

class LineLimits {
 public:
  using Clock = DropReport::Clock;
  static constexpr size_t MaxCauses = 64;
  static constexpr std::chrono::seconds ForgetAfter{60};

  // Counts one `line`. True when a line is due now; `count` is then what
  // follows the line: empty, or " (N times in the last S s)".
  bool Due(const std::string& line, std::string* count) { return Due(line, Clock::now(), count); }
  bool Due(const std::string& line, Clock::time_point now, std::string* count) {
    bool other = false;
    DropReport* report = Find(line, now, &other);
    uint32_t times = 0;
    Clock::duration since{};
    if (!report->Due(now, &times, &since)) return false;
    count->clear();
    if (times == 1) return true;
    char seconds[32];
    std::snprintf(seconds, sizeof(seconds), "%.1f",
                  std::chrono::duration_cast<std::chrono::duration<double>>(since).count());
    *count = " (" + std::to_string(times) + (other ? " lines of other causes" : " times") +
             " in the last " + seconds + " s)";
    return true;
  }

 private:
  DropReport* Find(const std::string& line, Clock::time_point now, bool* other) {
    auto found = causes_.find(line);
    if (found != causes_.end()) return &found->second;
    if (causes_.size() >= MaxCauses) {
      for (auto it = causes_.begin(); it != causes_.end(); ++it) {
        if (it->second.Quiet(now, ForgetAfter)) {
          causes_.erase(it);
          break;
        }
      }
    }
    if (causes_.size() < MaxCauses) return &causes_[line];
    *other = true;
    return &other_;
  }

  std::unordered_map<std::string, DropReport> causes_;
  DropReport other_;  // every text the table has no room for
};

#endif  // PLATFORM_TRANSPORT_DROP_REPORT_H_
