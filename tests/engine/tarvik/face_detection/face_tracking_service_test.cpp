/*
 * Exercises the face tracking service through its public calls on rendered 640 x 480 frames. Init
 * takes a frame, the detected boxes and one flag per box, and fills up to ten slots; Update then
 * appends one box per active slot, in slot order, for each following frame. A true flag makes a
 * slot repeat its detection instead of following the pixels. Unusable input shows up as a log line
 * and an empty slot or output while the call still returns 0, so the tests check captured messages
 * and output sizes along with the return codes.
 */
#include "engine/tarvik/face_detection/face_tracking_service.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/ai_framework/ai_framework.h"
#include "tests/support/log_capture.h"
#include "tests/support/synthetic_scene.h"

namespace {

using ovra::AIImageInfo;
using ovra::TKFaceBBox;
using ovra::TKFaceTracking;

constexpr int kW = 640;
constexpr int kH = 480;

// A textured frame: the background itself carries texture, so any box can be learnt and tracked.
class FaceTrackingTest : public ::testing::Test {
protected:
    // ASSERT stops a test here when creation or Start fails, so that no test body dereferences a
    // null service_.
    void SetUp() override {
        service_ = ovra::CreateTKFaceTracking();
        ASSERT_NE(service_, nullptr);
        ASSERT_EQ(service_->Start(), 0);
    }

    // The top edge stays at 200, so two frames differ only by a horizontal shift of the face. Each
    // call renders into the one scene_.frame, which therefore shows the face of the latest call.
    // The buffer address is taken after Render.
    AIImageInfo Frame(int faceX) {
        scene_.Render(faceX, 200);
        auto tensor = std::make_shared<ovra::AISimpleTensor>();
        tensor->SetBuffer(scene_.frame.data(), static_cast<int32_t>(scene_.frame.size()), false);
        AIImageInfo image;
        image.width = kW;
        image.height = kH;
        image.stride = kW;
        image.imageTensor = tensor;
        return image;
    }

    // Builds a square from its top left corner: Box(280, 200, 80, 4) spans 280 to 360 across and
    // 200 to 280 down, which is the face that Frame(280) draws.
    static TKFaceBBox Box(float left, float top, float size, int32_t id, float conf = 0.9f) {
        TKFaceBBox b;
        b.left = left;
        b.top = top;
        b.right = left + size;
        b.bottom = top + size;
        b.faceID = id;
        b.faceConf = conf;
        return b;
    }

    tarvik_test::Scene scene_{kW, kH, 80};
    std::shared_ptr<TKFaceTracking> service_;
};

TEST_F(FaceTrackingTest, RegisteredWithoutModels) {
    using Create = std::shared_ptr<TKFaceTracking> (*)();
    // The registry returns an untyped pointer, and the compiler can't check the cast below: Create
    // has to match the signature of the function registered under this name.
    void* fn = ovra::FaceEngineMgr::GetInstance().GetEngineCreateFunc("FaceTracking");
    ASSERT_NE(fn, nullptr);
    EXPECT_NE(reinterpret_cast<Create>(fn)(), nullptr);
}

TEST_F(FaceTrackingTest, TwelveBoxesTrackTheFirstTen) {
    std::vector<TKFaceBBox> faces;
    for (int i = 0; i < 12; ++i) {
        // Lays the boxes out in two rows of six, all inside the frame and none overlapping. Box 7
        // lands in column 1, row 1: left 70, top 240, faceID 107.
        faces.push_back(Box(20.0f + 50.0f * (i % 6), 40.0f + 200.0f * (i / 6), 40.0f, 100 + i));
    }
    ASSERT_EQ(service_->Init(Frame(280), faces, std::vector<bool>(12, false)), 0);
    std::vector<TKFaceBBox> out;
    ASSERT_EQ(service_->Update(Frame(280), out), 0);
    // Boxes 10 and 11 find no slot and are dropped, while Init still returns 0.
    ASSERT_EQ(out.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(out[i].faceID, 100 + i);
    }
}

TEST_F(FaceTrackingTest, ThreeBoxesAppendThreeInOrder) {
    // The ids 4, 9, 2 are deliberately unsorted, so output in input order can't be mistaken for
    // output sorted by id.
    const std::vector<TKFaceBBox> faces = {Box(280, 200, 80, 4), Box(60, 60, 60, 9), Box(450, 300, 70, 2)};
    ASSERT_EQ(service_->Init(Frame(280), faces, {false, false, false}), 0);
    // The entry with id 77 is there before the call, which shifts the tracked boxes to out[1]
    // through out[3].
    std::vector<TKFaceBBox> out = {Box(1, 1, 1, 77)};
    ASSERT_EQ(service_->Update(Frame(284), out), 0);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].faceID, 77);  // appended, not cleared
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i + 1].faceID, faces[i].faceID);
        EXPECT_GT(out[i + 1].faceConf, 0.0f);
    }
    // The face moved 4 pixels right; its slot follows it.
    EXPECT_NEAR(out[1].left, 284.0f, 2.0f);
    // Following the face must not change its size: the width stays within one pixel of the
    // original 80.
    EXPECT_NEAR(out[1].right - out[1].left, 80.0f, 1.0f);
}

TEST_F(FaceTrackingTest, RejectedBoxFreesItsSlot) {
    const std::vector<TKFaceBBox> faces = {Box(280, 200, 80, 4), Box(60, 60, 60, 9), Box(450, 300, 70, 2)};
    ASSERT_EQ(service_->Init(Frame(280), faces, {false, false, false}), 0);
    // SlotCount gives the capacity, not the use: ten slots although three boxes were passed.
    EXPECT_EQ(service_->SlotCount(), 10u);
    // The stale 99 must be gone afterwards: GetActiveSlots replaces the vector's content, whereas
    // Update appends to it.
    std::vector<int32_t> slots = {99};
    service_->GetActiveSlots(slots);
    EXPECT_EQ(slots, std::vector<int32_t>({0, 1, 2}));
    std::vector<TKFaceBBox> judged;
    ASSERT_EQ(service_->Update(Frame(280), judged), 0);
    ASSERT_EQ(judged.size(), 3u);
    // A faceID of -1 is how the caller rejects a box. The list handed back is the one Update
    // filled, so entry 1 stands for slot 1.
    judged[1].faceID = -1;
    service_->RefreshTrackingFlag(judged);
    EXPECT_EQ(judged[1].faceID, -1);
    service_->GetActiveSlots(slots);
    // The remaining slots keep their numbers; slot 2 doesn't move down into the freed slot 1.
    EXPECT_EQ(slots, std::vector<int32_t>({0, 2}));
    std::vector<TKFaceBBox> out;
    ASSERT_EQ(service_->Update(Frame(280), out), 0);
    // The output has no gap for the freed slot, so an index in out is not a slot number: out[1]
    // now comes from slot 2.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].faceID, 4);
    EXPECT_EQ(out[1].faceID, 2);
}

TEST_F(FaceTrackingTest, HeldSlotReportsItsDetectionUntilTheNextInit) {
    // The second box has confidence 0.8 instead of the default 0.9, which makes its detection
    // value recognisable in the output.
    const std::vector<TKFaceBBox> faces = {Box(280, 200, 80, 4), Box(60, 60, 60, 9, 0.8f)};
    // The flags run parallel to the boxes: slot 0 is tracked, slot 1 is held.
    ASSERT_EQ(service_->Init(Frame(280), faces, {false, true}), 0);
    for (int f = 1; f <= 3; ++f) {
        std::vector<TKFaceBBox> out;
        // The face moves to 283, 286 and 289, yet the held box must come back with its exact
        // coordinates each time.
        ASSERT_EQ(service_->Update(Frame(280 + 3 * f), out), 0);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_FLOAT_EQ(out[1].faceConf, 0.8f);
        EXPECT_EQ(out[1].left, 60.0f);
        EXPECT_EQ(out[1].top, 60.0f);
        EXPECT_EQ(out[1].right, 120.0f);
        EXPECT_EQ(out[1].bottom, 120.0f);
    }
    ASSERT_EQ(service_->Init(Frame(280), faces, {false, false}), 0);
    std::vector<TKFaceBBox> out;
    ASSERT_EQ(service_->Update(Frame(280), out), 0);
    ASSERT_EQ(out.size(), 2u);
    // Once the slot is tracked, its confidence no longer repeats the 0.8 of the detection.
    EXPECT_NE(out[1].faceConf, 0.8f);
}

TEST_F(FaceTrackingTest, BoxesAreClippedToTheFrame) {
    TKFaceBBox wide;
    wide.left = -30.0f;
    wide.top = -10.0f;
    wide.right = 700.0f;
    wide.bottom = 100.0f;
    wide.faceID = 3;
    wide.faceConf = 0.9f;
    // The second box spans 590 to 670 across and 420 to 500 down, so it crosses the right and
    // bottom edges, while the wide one crosses the left, top and right.
    const std::vector<TKFaceBBox> faces = {wide, Box(590, 420, 80, 5)};
    // Holding the wide box makes its result exactly predictable: -30 and -10 become 0, 700 becomes
    // 640, and the bottom of 100 is kept. The tracked box can only be checked against the frame's
    // limits.
    ASSERT_EQ(service_->Init(Frame(280), faces, {true, false}), 0);
    std::vector<TKFaceBBox> out;
    ASSERT_EQ(service_->Update(Frame(280), out), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].left, 0.0f);
    EXPECT_EQ(out[0].top, 0.0f);
    EXPECT_EQ(out[0].right, static_cast<float>(kW));
    EXPECT_EQ(out[0].bottom, 100.0f);
    for (const TKFaceBBox& b : out) {
        EXPECT_GE(b.left, 0.0f);
        EXPECT_GE(b.top, 0.0f);
        EXPECT_LE(b.right, static_cast<float>(kW));
        EXPECT_LE(b.bottom, static_cast<float>(kH));
    }
}

TEST_F(FaceTrackingTest, FrameBufferTakesPrecedenceOverTheTensor) {
    struct HostBuffer : ovra::AIFrameBuffer {
        void* addr;
        explicit HostBuffer(void* a) : addr(a) {}
        void* GetVirtAddr() const override { return addr; }
    };
    AIImageInfo image = Frame(280);
    // With the tensor removed, the pixels can be reached only through the address that
    // extraTensor1 returns.
    image.imageTensor = nullptr;
    image.extraTensor1 = std::make_shared<HostBuffer>(scene_.frame.data());
    ASSERT_EQ(service_->Init(image, {Box(280, 200, 80, 4)}, {false}), 0);
    std::vector<TKFaceBBox> out;
    ASSERT_EQ(service_->Update(image, out), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].left, 280.0f, 1.0f);
}

TEST_F(FaceTrackingTest, MissingFacesOrPixelsAreReported) {
    tarvik_test::LogCapture capture;
    // Has a valid size but neither a tensor nor a frame buffer.
    AIImageInfo empty;
    empty.width = kW;
    empty.height = kH;
    ASSERT_EQ(service_->Init(empty, {Box(280, 200, 80, 4)}, {false}), 0);
    EXPECT_TRUE(capture.Has(1, "no face for tracker to init."));
    ASSERT_EQ(service_->Init(Frame(280), {}, {}), 0);
    // An empty box list gives the same message as an image without pixels, hence the count of two.
    EXPECT_EQ(capture.Count("no face for tracker to init."), 2);
    // InitTracker is called directly here and reports the missing image itself, at level 3 instead
    // of 1.
    ASSERT_EQ(service_->InitTracker(empty, {Box(280, 200, 80, 4)}, {false}), 0);
    EXPECT_TRUE(capture.Has(3, "no image for tracker to init."));

    std::vector<TKFaceBBox> out;
    ASSERT_EQ(service_->Update(Frame(280), out), 0);
    EXPECT_TRUE(capture.Has(1, "no face for tracker to update, do detection first."));
    EXPECT_TRUE(capture.Has(0, "TKFaceTracking enter."));
    ASSERT_EQ(service_->Init(Frame(280), {Box(280, 200, 80, 4)}, {false}), 0);
    // A slot is active this time, so the missing pixels are what keeps Update from adding a box.
    ASSERT_EQ(service_->Update(empty, out), 0);
    EXPECT_TRUE(capture.Has(3, "no image for tracker to update."));
    EXPECT_TRUE(out.empty());
}

// Boxes a host may pass that the trackers cannot learn: not finite, or so far outside the frame
// that the padded window does not fit the 32-bit window arithmetic. Each leaves its slot empty;
// the other slots track as usual.
TEST_F(FaceTrackingTest, NonFiniteOrHugeBoxesAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        TKFaceBBox box;
        std::string message;
    };
    // The initialiser order is confidence, left, top, right, bottom, id. The 1 in each message is
    // the box's position in the list, not its id 7. A right edge of 2000000000 still fits 32 bits
    // by itself and fails only once the window is padded; -3e9 is already out of range.
    const Case cases[] = {
        {TKFaceBBox{0.9f, nan, 200, 360, 280, 7}, "tracking box 1 refused: LTRB[nan 200.00 360.00 280.00]"},
        {TKFaceBBox{0.9f, 280, 200, inf, 280, 7}, "tracking box 1 refused: LTRB[280.00 200.00 inf 280.00]"},
        {TKFaceBBox{0.9f, 0, 0, 2000000000, 32, 7}, "tracking box 1 refused: LTRB[0.00 0.00 2000000000.00 32.00]"},
        {TKFaceBBox{0.9f, -3e9f, 0, 32, 32, 7}, "tracking box 1 refused: LTRB[-3000000000.00 0.00 32.00 32.00]"},
    };
    for (const Case& c : cases) {
        tarvik_test::LogCapture capture;
        ASSERT_EQ(service_->Init(Frame(280), {Box(280, 200, 80, 4), c.box}, {false, false}), 0);
        // Comparing the whole list also proves that the good box 0 logged no error.
        EXPECT_EQ(capture.Messages(3), std::vector<std::string>{c.message});
        std::vector<TKFaceBBox> out;
        ASSERT_EQ(service_->Update(Frame(284), out), 0);
        ASSERT_EQ(out.size(), 1u) << c.message;
        EXPECT_EQ(out[0].faceID, 4);
        EXPECT_NEAR(out[0].left, 284.0f, 2.0f);
    }
    // On a 64 x 64 frame, as the host's own box.
    tarvik_test::Scene small(64, 64, 24);
    small.Render(20, 20);
    auto tensor = std::make_shared<ovra::AISimpleTensor>();
    tensor->SetBuffer(small.frame.data(), static_cast<int32_t>(small.frame.size()), false);
    AIImageInfo image;
    image.width = 64;
    image.height = 64;
    image.stride = 64;
    image.imageTensor = tensor;
    ASSERT_EQ(service_->Init(image, {TKFaceBBox{0.9f, 0, 0, 2000000000, 32, 3}}, {false}), 0);
    std::vector<TKFaceBBox> out;
    ASSERT_EQ(service_->Update(image, out), 0);
    EXPECT_TRUE(out.empty());
}

// The frame description is checked against the buffer before any tracker reads it.
TEST_F(FaceTrackingTest, FrameDescriptionMustFitItsBuffer) {
    // 64 x 64 luma bytes plus half as many for chroma: 4096 + 2048 = 6144.
    std::vector<uint8_t> pixels(64 * 64 * 3 / 2, 77);
    auto tensor = std::make_shared<ovra::AISimpleTensor>();
    tensor->SetBuffer(pixels.data(), static_cast<int32_t>(pixels.size()), false);
    struct Case {
        float width, height, stride;
        std::string message;
    };
    // The bytes needed are stride * (height - 1) + width, since the last row needs no padding: 100
    // * 63 + 64 = 6364, and 256 * 255 + 256 = 65536. Only luma is counted. The other three cases
    // fail on the size itself: a stride below the width, a negative height, and a width far beyond
    // any integer pixel count.
    const Case cases[] = {
        {256, 256, 256, "image buffer err: need 65536 bytes, imageTensor holds 6144"},
        {64, 64, 100, "image buffer err: need 6364 bytes, imageTensor holds 6144"},
        {64, 64, 32, "image size err: width = 64.000000, height = 64.000000, stride = 32.000000"},
        {64, -5, 64, "image size err: width = 64.000000, height = -5.000000, stride = 64.000000"},
        {1e20f, 64, 0, "image size err: width = 100000002004087734272.000000, height = 64.000000, stride = 0.000000"},
    };
    for (const Case& c : cases) {
        AIImageInfo image;
        image.width = c.width;
        image.height = c.height;
        image.stride = c.stride;
        image.imageTensor = tensor;
        tarvik_test::LogCapture capture;
        ASSERT_EQ(service_->Init(image, {Box(8, 8, 32, 1)}, {false}), 0);
        EXPECT_EQ(capture.Messages(3), std::vector<std::string>{c.message});
        std::vector<TKFaceBBox> out;
        ASSERT_EQ(service_->Update(image, out), 0);
        EXPECT_TRUE(out.empty()) << c.message;
    }
}

// A frame tensor of the host's own class has no buffer of ours: it holds nothing to track on.
TEST_F(FaceTrackingTest, AHostTensorHoldsNoPixels) {
    class HostTensor : public ovra::IAITensor {
    public:
        bool Init(const ovra::AITensorDescription&) override { return true; }
    };
    AIImageInfo image = Frame(200);
    // Size and stride remain valid, so the tensor's class is the only thing that differs from a
    // usable frame.
    image.imageTensor = std::make_shared<HostTensor>();
    tarvik_test::LogCapture capture;
    ASSERT_EQ(service_->Init(image, {Box(180, 180, 80, 1)}, {false}), 0);
    EXPECT_TRUE(capture.Has(1, "no face for tracker to init."));
    std::vector<TKFaceBBox> out;
    ASSERT_EQ(service_->Update(image, out), 0);
    EXPECT_TRUE(out.empty());
}

// Stride 0 (the image record's default) means packed rows, as everywhere else in the system.
TEST_F(FaceTrackingTest, StrideZeroMeansTheWidth) {
    std::vector<std::vector<TKFaceBBox>> results;
    for (float stride : {static_cast<float>(kW), 0.0f}) {
        AIImageInfo image = Frame(280);
        image.stride = stride;
        // The face at the frame's left edge: the resampler's left neighbour is column 0.
        ASSERT_EQ(service_->Init(image, {Box(0, 200, 80, 4), Box(280, 0, 80, 5)}, {false, false}), 0);
        std::vector<TKFaceBBox> out;
        image = Frame(284);
        // Frame returns a fresh record with stride 640, so the stride under test has to be set
        // again before Update.
        image.stride = stride;
        ASSERT_EQ(service_->Update(image, out), 0);
        results.push_back(out);
    }
    ASSERT_EQ(results[0].size(), 2u);
    ASSERT_EQ(results[1].size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // Compared exactly, without a tolerance: both strides describe the same pixels, so any
        // difference means that rows were read from other addresses.
        EXPECT_EQ(results[1][i].left, results[0][i].left);
        EXPECT_EQ(results[1][i].top, results[0][i].top);
        EXPECT_EQ(results[1][i].right, results[0][i].right);
        EXPECT_EQ(results[1][i].faceConf, results[0][i].faceConf);
    }
}

TEST_F(FaceTrackingTest, StopReleasesTheTrackers) {
    ASSERT_EQ(service_->Init(Frame(280), {Box(280, 200, 80, 4)}, {false}), 0);
    EXPECT_EQ(service_->Stop(), 0);
    for (const auto& t : service_->trackerAlgo_) {
        EXPECT_EQ(t, nullptr);
    }
    // Stop empties the ten entries but keeps the vector's length, and a later Update finds nothing
    // to track and still returns 0.
    EXPECT_EQ(service_->trackerAlgo_.size(), 10u);
    std::vector<TKFaceBBox> out;
    ASSERT_EQ(service_->Update(Frame(280), out), 0);
    EXPECT_TRUE(out.empty());
}

}  // namespace
