#pragma once
// What objrun hands an object at its start in the environment: descriptors
// and ids as decimal numbers. One reader for all of them, so that each is
// refused the same way when it is not a whole number within its range.

#include <climits>

namespace environment {

// The largest value a descriptor number may have.
constexpr unsigned long MaxDescriptor = INT_MAX;

// The value of environment variable `name` when it is a decimal number of
// digits only, at most `max`; false (and `value` untouched) otherwise,
// also when the variable is not set.
bool Number(const char* name, unsigned long max, unsigned long* value);

}  // namespace environment
