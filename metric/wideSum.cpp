#include "wideSum.h"

std::string WideSum::toDecimal() const {
  // Four 32-bit limbs divided by 10 in turn give the digits from the last one on.
  std::uint32_t limbs[4] = {static_cast<std::uint32_t>(high >> 32),
                            static_cast<std::uint32_t>(high), static_cast<std::uint32_t>(low >> 32),
                            static_cast<std::uint32_t>(low)};
  std::string reversed;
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
    reversed += static_cast<char>('0' + remainder);
  }
  return std::string(reversed.rbegin(), reversed.rend());
}
