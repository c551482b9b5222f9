/*
 * Reads an environment variable as a plain decimal number, storing the result only once every
 * check has passed.
 */
#include "platform/os/environment.h"

#include <cerrno>
#include <cstdlib>

namespace environment {

bool Number(const char* name, unsigned long max, unsigned long* value) {
  const char* text = std::getenv(name);
  // strtoul itself would skip leading spaces and accept a sign.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long number = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || number > max) return false;
  *value = number;
  return true;
}

}  // namespace environment
