#include "engine/tarvik/face_segmentation/face_segmentation_decorator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/face_engine_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using ovra::TKFaceBBox;
using ovra::TKFaceMask;
using tarvik_test::LogCapture;
using tarvik_test::SetCells;

// Appends one 16 x 16 mask per face with the cell at row 0, column (face index) set.
class SpySegmentation : public ovra::TKFaceSegmentation16 {
public:
    int32_t Init(const std::string& /*path*/, const std::string& /*name*/, const ovra::Options& /*o*/) override {
        return 0;
    }
    int32_t Process(const ovra::AIImageInfo& image, const std::vector<TKFaceBBox>& faces,
                    std::vector<TKFaceMask>& masks) override {
        seenDegree = image.degree;
        for (size_t k = 0; k < faces.size() && appendMasks; ++k) {
            TKFaceMask mask;
            mask.maskSize = 16;
            mask.mask[k] = 1;
            masks.push_back(mask);
        }
        return status;
    }
    int32_t seenDegree = -1;
    int32_t status = 0;
    bool appendMasks = true;
};

TEST(FaceSegmentationDecorator, MasksOfTheUnturnedCropTurnByTheFrameDegree) {
    struct Case {
        int32_t degree;
        size_t cellOfFace1;  // row 0, column 1 turned clockwise by the degree
    };
    for (const Case c : {Case{0, 1}, Case{90, 1 * 16 + 15}, Case{180, 255 - 1}, Case{270, 14 * 16}}) {
        auto spy = std::make_shared<SpySegmentation>();
        ovra::TKFaceSegmentationDecoratorCPURotate decorator(spy);
        ovra::AIImageInfo image;
        image.degree = c.degree;
        std::vector<TKFaceMask> masks(1);  // an earlier mask is not turned again
        ASSERT_EQ(decorator.Process(image, std::vector<TKFaceBBox>(2), masks), 0);
        EXPECT_EQ(spy->seenDegree, 0);
        EXPECT_EQ(image.degree, c.degree);
        ASSERT_EQ(masks.size(), 3u);
        EXPECT_TRUE(SetCells(masks[0]).empty());
        EXPECT_EQ(SetCells(masks[2]), std::vector<size_t>{c.cellOfFace1}) << c.degree;
    }
}

TEST(FaceSegmentationDecorator, FailuresOfTheWrappedEngineAndOfTheTurn) {
    auto spy = std::make_shared<SpySegmentation>();
    std::weak_ptr<SpySegmentation> watch = spy;
    ovra::TKFaceSegmentationDecoratorCPURotate decorator(spy);
    ovra::AIImageInfo image;
    std::vector<TKFaceMask> masks;
    struct Case {
        int32_t status;
        bool append;
        int32_t degree;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {1, true, 0, {"Process failed!"}},
        {0, false, 90, {"Process failed!"}},
        {0, true, 45, {"GetFaceMaskRotateMap failed.", "RotateFaceMaskClockwise failed"}},
    };
    for (const Case& c : cases) {
        spy->status = c.status;
        spy->appendMasks = c.append;
        image.degree = c.degree;
        masks.clear();
        LogCapture capture;
        EXPECT_EQ(decorator.Process(image, std::vector<TKFaceBBox>(1), masks), 1);
        EXPECT_EQ(capture.Messages(3), c.errors);
    }
    // A call that appends no mask fails whatever the caller's vector held, as in the landmark
    // decorator: with zero faces, and with a wrapped engine that appends nothing.
    spy->status = 0;
    image.degree = 90;
    for (const bool append : {true, false}) {
        spy->appendMasks = append;
        std::vector<TKFaceMask> earlier(2);
        LogCapture capture;
        EXPECT_EQ(decorator.Process(image, std::vector<TKFaceBBox>(append ? 0 : 1), earlier), 1);
        EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"Process failed!"});
        EXPECT_EQ(earlier.size(), 2u);
    }
    spy.reset();
    EXPECT_EQ(decorator.Deinit(), 0);
    EXPECT_FALSE(watch.expired());  // Deinit keeps the wrapped engine
}

TEST(FaceSegmentationDecorator, AnEmptyEngineFailsInitAndProcess) {
    ovra::TKFaceSegmentationDecoratorCPURotate decorator(nullptr);
    LogCapture capture;
    EXPECT_EQ(decorator.Init("/m/s.omc", "TK_FACE_SEGMENTATION", ovra::Options()), 1);
    EXPECT_EQ(capture.Messages(0), std::vector<std::string>{"TKFaceSegmentationDecoratorCPURotate enter."});
    EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"tkFaceSegmentation_ is nullptr!"});
    capture.Clear();
    std::vector<TKFaceMask> masks;
    EXPECT_EQ(decorator.Process(ovra::AIImageInfo(), std::vector<TKFaceBBox>(1), masks), 1);
    EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"tkFaceSegmentation_ is nullptr!"});
}

}  // namespace
