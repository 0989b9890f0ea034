#include "platform/securec/securec.h"

#include <cstdint>
#include <cstring>

namespace {
// Largest buffer the device library accepts in one call.
constexpr size_t kSecurecMemMaxLen = 0x7fffffffUL;
}  // namespace

extern "C" int memcpy_s(void* dest, size_t destMax, const void* src, size_t count) {
    if (dest == nullptr || destMax == 0 || destMax > kSecurecMemMaxLen) {
        return ERROR_NULL_POINTER;
    }
    if (src == nullptr) {
        std::memset(dest, 0, destMax);
        return EINVAL_AND_RESET;
    }
    if (count > destMax) {
        std::memset(dest, 0, destMax);
        return ERANGE_AND_RESET;
    }
    if (count == 0) {
        return EOK;
    }
    const auto d = reinterpret_cast<uintptr_t>(dest);
    const auto s = reinterpret_cast<uintptr_t>(src);
    if ((d < s && d + count > s) || (s < d && s + count > d) || d == s) {
        if (d != s) {
            std::memset(dest, 0, destMax);
        }
        return d == s ? EOK : EOVERLAP_AND_RESET;
    }
    std::memcpy(dest, src, count);
    return EOK;
}

extern "C" int memset_s(void* dest, size_t destMax, int c, size_t count) {
    if (dest == nullptr || destMax > kSecurecMemMaxLen) {
        return ERROR_NULL_POINTER;
    }
    if (count > destMax) {
        std::memset(dest, c, destMax);
        return ERANGE_AND_RESET;
    }
    std::memset(dest, c, count);
    return EOK;
}
