// What the two demo peers agree on: the keys they use and the layout of the
// data behind a region's header.
#ifndef EXAMPLES_DEMO_KEYS_H_
#define EXAMPLES_DEMO_KEYS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

constexpr int32_t SharedKey = 3;    // the region the requester asks for
constexpr int32_t WrittenKey = 5;   // the requester has written into key 3
constexpr int32_t ReplacedKey = 7;  // key 3 has been registered anew
constexpr int32_t BadKey = 12;      // beyond the registry
constexpr uint32_t Answer = 12345;  // what the requester writes

struct DemoData {
  char text[60];
  uint32_t answer;
};
static_assert(sizeof(DemoData) == 64, "DemoData lies in shared memory");
static_assert(offsetof(DemoData, answer) == 60, "DemoData layout");

// The text of a region that another process filled: at most the array,
// whether or not it ends with a NUL.
inline std::string TextOf(const DemoData& data) {
  return std::string(data.text, strnlen(data.text, sizeof(data.text)));
}

#endif  // EXAMPLES_DEMO_KEYS_H_
