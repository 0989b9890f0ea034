// A solve of the face model allocates nothing: every working matrix of up to ten correspondences lives
// in the solver's stack frames. Counted by replacing the global allocation functions in this binary
// (malloc and free underneath, so sanitizers still see matching pairs).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "engine/tarvik/face_angle/epnp.h"
#include "tests/support/pose_fixture.h"

namespace {

std::atomic<long> gAllocations{0};

void* Allocate(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(std::size_t size) {
    void* p = Allocate(size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using tarvik_test::Camera;
using tarvik_test::FromEuler;
using tarvik_test::Point3;

TEST(EpnpAllocations, SolvesOfUpToTenCorrespondencesAllocateNothing) {
    const Camera camera = {320.0, 240.0, 640.0, 640.0};
    const tarvik_test::Rotation r = FromEuler(12.0, -25.0, 8.0);
    const double t[3] = {20.0, -15.0, 2500.0};
    for (size_t n : {6u, 8u, 10u}) {
        ovra::Epnp epnp(static_cast<uint32_t>(n));
        ASSERT_EQ(epnp.Init(), 0);
        std::vector<Point3> model = tarvik_test::Model16();
        model.resize(n);
        tarvik_test::AddProjections(epnp, camera, model, r, t);
        double rOut[3][3] = {};
        double tOut[3] = {};
        std::fflush(stdout);
        const long before = gAllocations.load();
        const double error = epnp.ComputePose(rOut, tOut, 3);
        const long during = gAllocations.load() - before;
        EXPECT_GE(error, 0.0) << n;
        EXPECT_LT(error, 0.1) << n;
        EXPECT_NEAR(tOut[2], 2500.0, 1.0) << n;
        EXPECT_EQ(during, 0) << n << " correspondences";
    }
}

}  // namespace
