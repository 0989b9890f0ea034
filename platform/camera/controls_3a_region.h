// The camera framework's region record: a touched region and the size of its coordinate space.
#ifndef TARVIK_PLATFORM_CAMERA_CONTROLS_3A_REGION_H
#define TARVIK_PLATFORM_CAMERA_CONTROLS_3A_REGION_H

#include <cstdint>

namespace vq {

struct Controls3ARegion {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    // Not read by the face engine; kept so the record has the camera framework's layout.
    int32_t weight = 0;
    int32_t reserved = 0;
    // Size of the coordinate space the four edges are given in (the metering grid).
    int32_t coordWidth = 0;
    int32_t coordHeight = 0;
};

}  // namespace vq

#endif
