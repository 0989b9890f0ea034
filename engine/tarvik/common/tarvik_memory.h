// No-throw allocation wrapped in a shared pointer: an allocation failure gives an empty pointer.
#ifndef TARVIK_ENGINE_TARVIK_COMMON_TARVIK_MEMORY_H
#define TARVIK_ENGINE_TARVIK_COMMON_TARVIK_MEMORY_H

#include <memory>
#include <new>
#include <utility>

namespace ovra {

template <typename T, typename... Args>
std::shared_ptr<T> make_shared_nothrow(Args&&... args) {
    T* object = new (std::nothrow) T(std::forward<Args>(args)...);
    if (object == nullptr) {
        return nullptr;
    }
    try {
        // The control block is a second allocation; on failure the shared pointer deletes object.
        return std::shared_ptr<T>(object);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace ovra

#endif
