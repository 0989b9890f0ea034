// Synthetic NV12 sequences for the tracker tests: a textured face-sized patch over a textured
// background, rendered at any position (the patch may leave the frame).
#ifndef TARVIK_TESTS_SYNTHETIC_SCENE_H
#define TARVIK_TESTS_SYNTHETIC_SCENE_H

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/tarvik/face_detection/ZuTracking/algo/cv_tracker.h"

namespace tarvik_test {

// Smooth random texture: random values on a coarse lattice, bilinearly interpolated.
inline std::vector<uint8_t> Texture(int w, int h, int cell, int lo, int hi, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(lo, hi);
    const int gw = w / cell + 2, gh = h / cell + 2;
    std::vector<int> lattice(gw * gh);
    for (int& v : lattice) {
        v = dist(rng);
    }
    std::vector<uint8_t> out(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int gx = x / cell, gy = y / cell;
            const float fx = static_cast<float>(x % cell) / cell, fy = static_cast<float>(y % cell) / cell;
            const float v = (1 - fx) * (1 - fy) * lattice[gy * gw + gx] + fx * (1 - fy) * lattice[gy * gw + gx + 1] +
                            (1 - fx) * fy * lattice[(gy + 1) * gw + gx] + fx * fy * lattice[(gy + 1) * gw + gx + 1];
            out[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(v);
        }
    }
    return out;
}

struct Scene {
    int width;
    int height;
    int faceSize;
    std::vector<uint8_t> background;
    std::vector<uint8_t> face;
    std::vector<uint8_t> frame;  // NV12: luma plane, then interleaved chroma

    Scene(int w, int h, int size, unsigned seed = 1)
        : width(w),
          height(h),
          faceSize(size),
          background(Texture(w, h, 16, 60, 140, seed)),
          face(Texture(size, size, std::max(4, size / 8), 20, 235, seed + 100)),
          frame(static_cast<size_t>(w) * h * 3 / 2, 128) {}

    // Renders the face with its top-left corner at (x, y).
    ovra::YUVBuffer Render(int x, int y) {
        std::copy(background.begin(), background.end(), frame.begin());
        for (int r = 0; r < faceSize; ++r) {
            for (int c = 0; c < faceSize; ++c) {
                const int fx = x + c, fy = y + r;
                if (fx >= 0 && fx < width && fy >= 0 && fy < height) {
                    frame[static_cast<size_t>(fy) * width + fx] = face[static_cast<size_t>(r) * faceSize + c];
                }
            }
        }
        ovra::YUVBuffer b;
        b.width = width;
        b.height = height;
        b.stride = width;
        b.dataSize = static_cast<int32_t>(frame.size());
        b.data = frame.data();
        return b;
    }

    // The true box clipped to the frame.
    ovra::RoI Truth(int x, int y) const {
        const int x1 = std::max(x, 0), y1 = std::max(y, 0);
        const int x2 = std::min(x + faceSize, width), y2 = std::min(y + faceSize, height);
        return {x1, y1, x2 - x1, y2 - y1};
    }

    ovra::RoIInfo Detection(int x, int y, int32_t id = 7) const {
        ovra::RoIInfo d;
        d.roi = {x, y, faceSize, faceSize};
        d.conf = 0.95f;
        d.status = 1;
        d.faceID = id;
        return d;
    }
};

}  // namespace tarvik_test

#endif
