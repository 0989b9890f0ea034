// SHA-256 of a byte buffer or a file, as lowercase hex; checks a container's network file.
#ifndef TARVIK_PLATFORM_MODEL_CONTAINER_SHA256_INTERNAL_H
#define TARVIK_PLATFORM_MODEL_CONTAINER_SHA256_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ovra {

std::string Sha256Hex(const void* data, size_t size);
// Empty when the file cannot be read (or is not a regular file).
std::string Sha256HexOfFile(const std::string& path);

// Opens path for reading when it is a regular file; null otherwise. A FIFO or a device is refused
// without blocking: a model file never waits for a writer.
std::FILE* OpenRegularFile(const std::string& path);
// The whole of a regular file (opened as OpenRegularFile does); false when it cannot be read.
bool ReadRegularFile(const std::string& path, std::vector<uint8_t>& bytes);

}  // namespace ovra

#endif
