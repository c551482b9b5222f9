// Messages that objrun must drop, each with the reason objrun gives. The
// plain test object sends them all; the test finds each reason on objrun's
// standard error. And those that an object must drop from its channel to a
// peer, which the forger writes.
#ifndef TESTS_OBJRUN_MALFORMED_CASES_H_
#define TESTS_OBJRUN_MALFORMED_CASES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/types.h"

struct MalformedCase {
  std::string name;
  std::vector<uint32_t> words;  // at least `bytes` bytes
  uint32_t bytes;               // sent
  std::string reason;           // as objrun reports it
};

// The cases as object `self` sends them.
std::vector<MalformedCase> MalformedCases(OID self);

// Messages whole enough for a ring (whole words, word 0 their length) that
// the receiving object must drop, each with the reason it gives, as object
// `self` writes them on its channel to object `peer`.
std::vector<MalformedCase> ChannelMalformedCases(OID self, OID peer);

#endif  // TESTS_OBJRUN_MALFORMED_CASES_H_
