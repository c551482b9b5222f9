/*
 * Looks up one environment variable and leaves its checking to os::ParseDecimal.
 */
#include "platform/os/environment.h"

#include <cstdint>
#include <cstdlib>

#include "platform/os/decimal.h"

namespace environment {

bool Number(const char* name, unsigned long max, unsigned long* value) {
  const char* text = std::getenv(name);
  uint64_t number = 0;
  // Null is tested first, since no std::string can be made from it.
  if (text == nullptr || !os::ParseDecimal(text, 0, max, &number)) return false;
  *value = static_cast<unsigned long>(number);
  return true;
}

}  // namespace environment
