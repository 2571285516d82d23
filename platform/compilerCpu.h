// The compiler runtime's answer about the CPU (libgcc's cpuid probe), for the systems whose C
// library gives none. Internal to the platform implementations.
#pragma once

#include "platform.h"

namespace platform::detail {

inline bool compilerSaysCpuHas([[maybe_unused]] CpuFeature feature) noexcept {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  return feature == CpuFeature::avx512bw ? __builtin_cpu_supports("avx512bw")
                                         : __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace platform::detail
