/*
 * Builds the number digit by digit, refusing it before it can pass the bound.
 */
#include "platform/os/decimal.h"

namespace os {

bool ParseDecimal(const std::string& text, uint64_t least, uint64_t most, uint64_t* value) {
  if (text.empty()) return false;
  uint64_t parsed = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // With `most` 255, after 25 a 5 passes (250 / 10 = 25), a 6 fails (24).
    if (digit > most || parsed > (most - digit) / 10) return false;  // past `most`, or a wrap
    parsed = parsed * 10 + digit;
  }
  if (parsed < least) return false;
  *value = parsed;
  return true;
}

}  // namespace os
