// NEON intrinsics: native on aarch64, translated by SIMDe elsewhere, so one vector source serves
// both targets. Include only from the *_neon.cpp twins of kernels.
#ifndef TARVIK_ENGINE_TARVIK_COMMON_NEON_COMPAT_INTERNAL_H
#define TARVIK_ENGINE_TARVIK_COMMON_NEON_COMPAT_INTERNAL_H

#if defined(__aarch64__)
#include <arm_neon.h>
#else
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>
#endif

#endif
