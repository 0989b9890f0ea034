// Allocation counts of the per-frame paths: the global operator new and the C allocator are
// replaced for the whole process (the library included) and counted while a window is open.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "engine/tarvik/face_detection/ZuTracking/algo/cv_tracker.h"
#include "engine/tarvik/face_detection/ZuTracking/fftw/zr_fft_api.h"
#include "engine/tarvik/face_detection/face_tracking_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/synthetic_scene.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);

namespace {
std::atomic<bool> gCounting{false};
std::atomic<int> gAllocations{0};
// Failure injection: the n-th no-throw allocation after arming fails (0: none).
std::atomic<int> gNothrowFailAt{0};
std::atomic<int> gNothrowSeen{0};

void Note() {
    if (gCounting.load(std::memory_order_relaxed)) {
        gAllocations.fetch_add(1, std::memory_order_relaxed);
    }
}

// Opens a counting window for its lifetime.
struct CountAllocations {
    CountAllocations() {
        gAllocations = 0;
        gCounting = true;
    }
    int Stop() {
        gCounting = false;
        return gAllocations.load();
    }
};
}  // namespace

extern "C" void* malloc(size_t n) {
    Note();
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t s) {
    Note();
    return __libc_calloc(n, s);
}
extern "C" void* realloc(void* p, size_t n) {
    Note();
    return __libc_realloc(p, n);
}
extern "C" void free(void* p) { __libc_free(p); }

void* operator new(size_t n) {
    Note();
    void* p = __libc_malloc(n == 0 ? 1 : n);
    if (p == nullptr) {
        std::abort();
    }
    return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    Note();
    if (gNothrowFailAt.load() > 0 && gNothrowSeen.fetch_add(1) + 1 == gNothrowFailAt.load()) {
        return nullptr;
    }
    return __libc_malloc(n == 0 ? 1 : n);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t) noexcept { __libc_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { __libc_free(p); }

namespace {

TEST(TrackingAllocationTest, CountingSeesTheLibrary) {
    CountAllocations window;
    ovra::CVTracker tracker(0);
    const int32_t rc = tracker.Init();
    const int count = window.Stop();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(count, 12);  // eleven arrays and the patch
}

TEST(TrackingAllocationTest, FftApply2dAllocatesNothing) {
    std::vector<float> a(2 * 576, 0.5f), b(2 * 576);
    for (int n : {24, 16}) {
        CountAllocations window;
        FftApply2d(a.data(), a.data() + 1, b.data(), b.data() + 1, n, -1);
        FftApply2d(b.data() + 1, b.data(), a.data() + 1, a.data(), n, 1);
        EXPECT_EQ(window.Stop(), 0) << n;
    }
}

TEST(TrackingAllocationTest, TrackingAllocatesOnlyTheColumnTable) {
    struct Case {
        int faceSize;
        int expected;  // the down-sampling resize (window of 25 pixels or more) makes one table
    } cases[] = {{80, 1}, {9, 0}};
    for (const Case& c : cases) {
        tarvik_test::Scene scene(320, 240, c.faceSize);
        ovra::CVTracker tracker(0);
        ASSERT_EQ(tracker.Init(), 0);
        ovra::YUVBuffer first = scene.Render(100, 80);
        ovra::RoIInfo detection = scene.Detection(100, 80);
        CountAllocations learning;
        tracker.UpdateDetectionInfo(first, detection);
        EXPECT_EQ(learning.Stop(), c.expected) << c.faceSize;
        for (int f = 1; f <= 3; ++f) {
            ovra::YUVBuffer frame = scene.Render(100 + f, 80);
            ovra::RoIInfo result;
            CountAllocations window;
            tracker.DoTracking(frame, result);
            EXPECT_EQ(window.Stop(), c.expected) << c.faceSize;
        }
    }
}

// Start must not leave a tracker whose Init failed in use: it reports 1 and releases every tracker.
TEST(TrackingAllocationTest, StartReleasesTheTrackersWhenOneCannotBeMade) {
    struct Case {
        int failAt;  // no-throw allocations: tracker object, then its eleven arrays and the patch
        const char* message;
    } cases[] = {{1, "create trackerAlgo_ failed!"},
                 {2, "init trackerAlgo_ 0 failed!"},
                 {13, "init trackerAlgo_ 0 failed!"},
                 {14, "create trackerAlgo_ failed!"},
                 {13 * 4 + 5, "init trackerAlgo_ 4 failed!"}};
    for (const Case& c : cases) {
        ovra::TKFaceTracking service;
        tarvik_test::LogCapture capture;
        gNothrowSeen = 0;
        gNothrowFailAt = c.failAt;
        const int32_t rc = service.Start();
        gNothrowFailAt = 0;
        EXPECT_EQ(rc, 1) << c.failAt;
        EXPECT_TRUE(capture.Has(3, c.message)) << c.failAt;
        for (const auto& t : service.trackerAlgo_) {
            EXPECT_EQ(t, nullptr) << c.failAt;
        }
        EXPECT_EQ(service.Start(), 0);
    }
}

}  // namespace
