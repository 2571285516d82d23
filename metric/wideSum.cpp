#include "wideSum.h"

std::string WideSum::toDecimal() const {
  // Four 32-bit limbs divided by 10 in turn, from the last digit to the first: 2^128 has 39.
  std::uint32_t limbs[4] = {static_cast<std::uint32_t>(high >> 32),
                            static_cast<std::uint32_t>(high), static_cast<std::uint32_t>(low >> 32),
                            static_cast<std::uint32_t>(low)};
  char digits[40];
  std::size_t first = sizeof digits;
  bool zero = false;
  while (!zero) {
    std::uint64_t remainder = 0;
    zero = true;
    for (std::uint32_t& limb : limbs) {
      const std::uint64_t dividend = remainder << 32 | limb;
      limb = static_cast<std::uint32_t>(dividend / 10);
      remainder = dividend % 10;
      zero = zero && limb == 0;
    }
    digits[--first] = static_cast<char>('0' + remainder);
  }
  return std::string(digits + first, sizeof digits - first);
}
