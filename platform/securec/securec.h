// Bounds-checked block copy and fill of the device's C library.
#ifndef TARVIK_PLATFORM_SECUREC_SECUREC_H
#define TARVIK_PLATFORM_SECUREC_SECUREC_H

#include <cstddef>

// Error codes; 0 is success.
constexpr int EOK = 0;
constexpr int ERANGE_AND_RESET = 162;
constexpr int EINVAL_AND_RESET = 150;
constexpr int EOVERLAP_AND_RESET = 182;
constexpr int ERROR_NULL_POINTER = 22;

// Copies count bytes from src to dest, which holds destMax bytes. Refuses (non-zero, nothing written
// past destMax) a null pointer, count > destMax, or overlapping regions; a refused copy with a valid
// destination clears the destination's destMax bytes, as the device library does.
extern "C" int memcpy_s(void* dest, size_t destMax, const void* src, size_t count);

// Fills count bytes of dest, which holds destMax bytes, with c. count > destMax fills destMax bytes
// and reports an error; a null destination is refused.
extern "C" int memset_s(void* dest, size_t destMax, int c, size_t count);

#endif
