#include "numbers.h"

#include <cmath>
#include <cstdlib>

bool parseWholeNumber(const char* text, unsigned largest, unsigned& value) {
  // Digits only: strtoul would take a sign, spaces and wrap a negative number. The digits are
  // gathered wider than `largest` and refused once past it, so that none wraps.
  unsigned long long number = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    number = number * 10 + static_cast<unsigned>(*p - '0');
    if (number > largest) {
      return false;
    }
  }
  if (*p != '\0' || number < 1) {  // no digits at all are 0, refused
    return false;
  }
  value = static_cast<unsigned>(number);
  return true;
}

bool parseFiniteNumber(const char* text, double& value) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(value);
}
