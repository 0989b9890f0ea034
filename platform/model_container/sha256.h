// SHA-256 of a byte buffer or a file, as lowercase hex; checks a container's network file.
#ifndef TARVIK_PLATFORM_MODEL_CONTAINER_SHA256_H
#define TARVIK_PLATFORM_MODEL_CONTAINER_SHA256_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace ovra {

std::string Sha256Hex(const void* data, size_t size);
// Empty when the file cannot be read.
std::string Sha256HexOfFile(const std::string& path);

}  // namespace ovra

#endif
