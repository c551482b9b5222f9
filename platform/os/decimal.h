// The one reader of a whole decimal number written by someone else: the
// environment objrun hands an object, objrun's command line, the boot file,
// the bridge's configuration, an address's port. Digits only (no sign, no
// space, no base prefix), at least one, and the value within a bound the
// caller sets, checked without overflow however many digits there are.
#ifndef PLATFORM_OS_DECIMAL_H_
#define PLATFORM_OS_DECIMAL_H_

#include <cstdint>
#include <string>

namespace os {

// The value of `text` when it is such a number from `least` to `most`;
// false, `value` untouched, otherwise.
bool ParseDecimal(const std::string& text, uint64_t least, uint64_t most, uint64_t* value);

}  // namespace os

#endif  // PLATFORM_OS_DECIMAL_H_
