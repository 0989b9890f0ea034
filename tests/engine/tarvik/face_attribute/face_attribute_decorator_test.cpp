/*
 * Puts a recording engine inside the decorator and checks what reaches it and what comes back.
 * Init and Process are forwarded, the face degrees are replaced by 0 on the way, and Deinit gives
 * up the decorator's share of the engine. Without an engine both calls fail with 1.
 */
#include "engine/tarvik/face_attribute/face_attribute_decorator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

using ovra::TKDegree;
using ovra::TKFaceAttr;
using ovra::TKFaceBBox;
using tarvik_test::LogCapture;

// Records what the decorator hands on.
class SpyAttribute : public ovra::TKFaceAttribute {
public:
    int32_t Init(const std::string& path, const std::string& name, const ovra::Options& /*options*/) override {
        initPath = path + "|" + name;
        return initStatus;
    }
    int32_t Process(const ovra::AIImageInfo& image, const std::vector<TKFaceBBox>& boxes,
                    const std::vector<TKDegree>& degrees, std::vector<TKFaceAttr>& attrs) override {
        seenDegrees = degrees;
        seenImageDegree = image.degree;
        // Adds one record per box to what is there, so the caller's list shows that it reached the
        // engine.
        attrs.resize(attrs.size() + boxes.size());
        return 0;
    }
    std::string initPath;
    int32_t initStatus = 0;
    std::vector<TKDegree> seenDegrees;
    int32_t seenImageDegree = -1;
};

TEST(FaceAttributeDecorator, TheWrappedEngineSeesEveryFaceAtDegreeZero) {
    auto spy = std::make_shared<SpyAttribute>();
    std::weak_ptr<SpyAttribute> watch = spy;
    ovra::TKFaceAttributeDecoratorCPURotate decorator(spy);
    // 7 is neither success nor the decorator's own failure code 1, so getting it back shows that
    // the engine's status passes through.
    spy->initStatus = 7;
    LogCapture capture;
    EXPECT_EQ(decorator.Init("/m/a.omc", "TK_FACE_ATTRIBUTE", ovra::Options()), 7);
    EXPECT_EQ(spy->initPath, "/m/a.omc|TK_FACE_ATTRIBUTE");
    EXPECT_EQ(capture.Messages(0), std::vector<std::string>{"TKFaceAttributeDecoratorCPURotate enter."});

    ovra::AIImageInfo image;
    image.degree = 90;
    std::vector<TKFaceAttr> attrs;
    const std::vector<TKFaceBBox> boxes(3);
    ASSERT_EQ(decorator.Process(image, boxes, {ovra::TK_DEGREE_90, ovra::TK_DEGREE_180, ovra::TK_DEGREE_270}, attrs),
              0);
    EXPECT_EQ(spy->seenDegrees, std::vector<TKDegree>(3, ovra::TK_DEGREE_0));
    EXPECT_EQ(spy->seenImageDegree, 90);  // the frame record is passed unchanged
    EXPECT_EQ(attrs.size(), 3u);

    // The test's own reference has to go first; while it lives, the engine would survive Deinit
    // whatever the decorator did.
    spy.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(decorator.Deinit(), 0);
    EXPECT_TRUE(watch.expired());  // the decorator let go of the wrapped engine
}

TEST(FaceAttributeDecorator, AnEmptyEngineFailsInitAndProcess) {
    ovra::TKFaceAttributeDecoratorCPURotate decorator(nullptr);
    LogCapture capture;
    EXPECT_EQ(decorator.Init("/m/a.omc", "TK_FACE_ATTRIBUTE", ovra::Options()), 1);
    EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"tkFaceAttribute_ is nullptr!"});
    // Both calls log the same text, so without clearing the second check would see it twice.
    capture.Clear();
    std::vector<TKFaceAttr> attrs;
    EXPECT_EQ(decorator.Process(ovra::AIImageInfo(), std::vector<TKFaceBBox>(1), {ovra::TK_DEGREE_0}, attrs), 1);
    EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"tkFaceAttribute_ is nullptr!"});
    EXPECT_TRUE(attrs.empty());
}

}  // namespace
