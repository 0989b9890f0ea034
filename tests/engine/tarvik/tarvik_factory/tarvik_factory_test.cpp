#include "engine/tarvik/tarvik_factory.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "engine/tarvik/face_angle/face_angle.h"
#include "engine/tarvik/face_classification/face_classification.h"
#include "engine/tarvik/face_detection/face_tracking_service.h"
#include "engine/tarvik/tarvik_factory_internal.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "engine/tarvik/tarvik_register/tarvik_register.h"
#include "platform/ai_framework/programmable_backend.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_folder_fixture.h"

namespace {

using ovra::FaceEngineMgr;
using ovra::FactoryOutcome;
using ovra::FactoryPathCheck;
using ovra::Options;
using ovra::TarvikFactory;
using tarvik_test::LogCapture;

using FactoryTest = tarvik_test::ModelFolderTest;

TEST_F(FactoryTest, ModelPathsFollowTheModelDirectories) {
    FaceEngineMgr& mgr = FaceEngineMgr::GetInstance();
    EXPECT_EQ(mgr.GetModelPath("TK_FACE_CLASSIFICATION"), dir_ + "/face_classification.omc");
    mgr.RegEngineCreateFunc("FactoryDirsKind", nullptr, {"FACTORY_DIRS_OMC", "a.omc", "FACTORY_DIRS_MS", "b.ms"},
                            {{}, {}}, {{}, {}});
    EXPECT_EQ(mgr.GetModelPath("FACTORY_DIRS_MS"), dir_ + "/b.ms");
    ASSERT_EQ(mgr.SetModelDirs("/x/omc", "/y/ms/"), 0);
    EXPECT_EQ(mgr.GetModelPath("FACTORY_DIRS_OMC"), "/x/omc/a.omc");
    EXPECT_EQ(mgr.GetModelPath("FACTORY_DIRS_MS"), "/y/ms/b.ms");
    EXPECT_EQ(mgr.SetModelDirs("", "/z/"), 1);
    EXPECT_EQ(mgr.GetModelPath("FACTORY_DIRS_OMC"), "/x/omc/a.omc");
    ASSERT_EQ(mgr.SetModelDirs(saved_[0], saved_[1]), 0);
    EXPECT_EQ(mgr.GetModelPath("TK_FACE_CLASSIFICATION"), "/vendor/etc/models/Tarvik/build/face_classification.omc");
}

TEST_F(FactoryTest, ClassificationIsCreatedAndInitialisedFromItsModelFile) {
    WriteModel("face_classification.omc");
    std::string loaded;
    ovra::ProgrammableModel model;
    model.onLoad = [&](const ovra::AIConfig&, const ovra::AIModelDescription& d) {
        loaded = d.path();
        return 0;
    };
    ovra::BindProgrammableModel("TK_FACE_CLASSIFICATION", model);
    Options options;
    options.device = 1;
    options.dimOrder = 0;
    options.modelType = 0;
    LogCapture capture;
    auto engine = TarvikFactory().CreateFaceClassification("TK_FACE_CLASSIFICATION", options);
    ASSERT_NE(engine, nullptr);
    EXPECT_NE(dynamic_cast<ovra::TKFaceClassification224*>(engine.get()), nullptr);
    EXPECT_EQ(loaded, dir_ + "/face_classification.omc");
    EXPECT_TRUE(capture.Messages(3).empty());
}

TEST_F(FactoryTest, AFailedInitIsNeverHandedOut) {
    WriteModel("face_classification.omc");
    ovra::ProgrammableModel model;
    model.onLoad = [](const ovra::AIConfig&, const ovra::AIModelDescription&) { return 1; };
    ovra::BindProgrammableModel("TK_FACE_CLASSIFICATION", model);
    LogCapture capture;
    EXPECT_EQ(TarvikFactory().CreateFaceClassification("TK_FACE_CLASSIFICATION", Options()), nullptr);
    EXPECT_TRUE(capture.Has(3, "init FaceClassification failed!"));
}

TEST_F(FactoryTest, AModelFileThatDoesNotResolveIsRefusedBeforeInit) {
    bool loaded = false;
    ovra::ProgrammableModel model;
    model.onLoad = [&](const ovra::AIConfig&, const ovra::AIModelDescription&) {
        loaded = true;
        return 0;
    };
    ovra::BindProgrammableModel("TK_FACE_CLASSIFICATION", model);
    LogCapture capture;
    EXPECT_EQ(TarvikFactory().CreateFaceClassification("TK_FACE_CLASSIFICATION", Options()), nullptr);
    EXPECT_TRUE(capture.Has(3, "CheckModelParameter failed!"));
    EXPECT_FALSE(loaded);
    // An unregistered model name: the registry's warning, then the same refusal.
    capture.Clear();
    EXPECT_EQ(TarvikFactory().CreateFaceClassification("NO_SUCH_MODEL", Options()), nullptr);
    EXPECT_TRUE(capture.Has(2, "NO_SUCH_MODEL path not registed!"));
    EXPECT_TRUE(capture.Has(3, "CheckModelParameter failed!"));
    EXPECT_FALSE(loaded);
}

TEST_F(FactoryTest, CheckModelParameterIsTrueForAPathThatDoesNotResolve) {
    WriteModel("present.omc");
    TarvikFactory factory;
    EXPECT_FALSE(factory.CheckModelParameter(dir_ + "/present.omc", "ignored"));
    EXPECT_FALSE(factory.CheckModelParameter(dir_ + "/../" + dir_.substr(5) + "/present.omc", ""));
    EXPECT_TRUE(factory.CheckModelParameter(dir_ + "/absent.omc", "ignored"));
    EXPECT_TRUE(factory.CheckModelParameter("", "ignored"));
    EXPECT_TRUE(factory.CheckModelParameter(std::string(5000, 'a'), "ignored"));
}

TEST_F(FactoryTest, AngleAndTrackingNeedNoModel) {
    LogCapture capture;
    TarvikFactory factory;
    auto angle = factory.CreateFaceAngle();
    ASSERT_NE(angle, nullptr);
    auto tracking = factory.CreateFaceTracking();
    ASSERT_NE(tracking, nullptr);
    EXPECT_EQ(tracking->trackerAlgo_.size(), 10u);
    EXPECT_TRUE(capture.Messages(3).empty());
}

// The shared steps, driven with an engine kind of the test's own and its decorator, show the
// wrapping rule and the order of the checks for every kind.
class FakeEngine {
public:
    virtual ~FakeEngine() = default;
    virtual int32_t Init(const std::string& path, const std::string& modelName, const Options&) {
        seenPath = path;
        seenModel = modelName;
        return initResult;
    }
    int32_t initResult = 0;
    std::string seenPath, seenModel;
};

class FakeDecorator : public FakeEngine {
public:
    explicit FakeDecorator(std::shared_ptr<FakeEngine> inner) : inner_(std::move(inner)) {}
    int32_t Init(const std::string& path, const std::string& modelName, const Options& options) override {
        return inner_ == nullptr ? 1 : inner_->Init(path, modelName, options);
    }
    std::shared_ptr<FakeEngine> inner_;
};

int gFakeCreated = 0;
bool gFakeCreateFails = false;
std::shared_ptr<FakeEngine> CreateFake() {
    ++gFakeCreated;
    return gFakeCreateFails ? nullptr : std::make_shared<FakeEngine>();
}
std::shared_ptr<FakeEngine> DecorateFake(std::shared_ptr<FakeEngine> engine) {
    return std::make_shared<FakeDecorator>(engine);
}

const ovra::TarvikRegister gFakeRegister("FactoryFakeKind", ovra::TarvikCreateFuncPtr(&CreateFake),
                                         {"FACTORY_FAKE_MODEL", "fake.omc"}, {{{1, 1, 8, 8}}}, {{{1, 1, 1, 1}}});

FactoryOutcome CreateFakeEngine(bool aippRotate, bool decorated, FactoryPathCheck check, const std::string& model,
                                std::shared_ptr<FakeEngine>& engine) {
    Options options;
    options.aippRotate = aippRotate;
    std::string path;
    return ovra::FactoryCreateModelEngine<FakeEngine>("FactoryFakeKind", model, options,
                                                      decorated ? &DecorateFake : nullptr, check, engine, path);
}

TEST_F(FactoryTest, DecoratorWrapsOnlyWhenTheOptionsLeaveRotationToTheCpu) {
    WriteModel("fake.omc");
    std::shared_ptr<FakeEngine> engine;
    ASSERT_EQ(CreateFakeEngine(false, true, FactoryPathCheck::kAlways, "FACTORY_FAKE_MODEL", engine),
              FactoryOutcome::kOk);
    auto* decorator = dynamic_cast<FakeDecorator*>(engine.get());
    ASSERT_NE(decorator, nullptr);
    EXPECT_EQ(decorator->inner_->seenPath, dir_ + "/fake.omc");
    EXPECT_EQ(decorator->inner_->seenModel, "FACTORY_FAKE_MODEL");

    ASSERT_EQ(CreateFakeEngine(true, true, FactoryPathCheck::kAlways, "FACTORY_FAKE_MODEL", engine),
              FactoryOutcome::kOk);
    EXPECT_EQ(dynamic_cast<FakeDecorator*>(engine.get()), nullptr);
    EXPECT_EQ(engine->seenPath, dir_ + "/fake.omc");
}

TEST_F(FactoryTest, OutcomesInTheOrderOfTheSteps) {
    WriteModel("fake.omc");
    struct Case {
        const char* name;
        bool createFails;
        bool aippRotate;
        bool decorated;
        FactoryPathCheck check;
        const char* model;
        FactoryOutcome outcome;
    };
    const Case cases[] = {
        // An empty engine inside the decorator is refused by the decorator's Init.
        {"empty engine, decorated", true, false, true, FactoryPathCheck::kAlways, "FACTORY_FAKE_MODEL",
         FactoryOutcome::kInitFailed},
        {"empty engine, plain", true, true, true, FactoryPathCheck::kAlways, "FACTORY_FAKE_MODEL",
         FactoryOutcome::kCreateFailed},
        {"unregistered model", false, true, false, FactoryPathCheck::kAlways, "NO_SUCH_MODEL",
         FactoryOutcome::kModelMissing},
        {"unregistered model, path optional", false, true, false, FactoryPathCheck::kWhenRegistered, "NO_SUCH_MODEL",
         FactoryOutcome::kOk},
    };
    for (const Case& c : cases) {
        gFakeCreateFails = c.createFails;
        std::shared_ptr<FakeEngine> engine;
        EXPECT_EQ(CreateFakeEngine(c.aippRotate, c.decorated, c.check, c.model, engine), c.outcome) << c.name;
        EXPECT_EQ(engine != nullptr, c.outcome == FactoryOutcome::kOk) << c.name;
    }
    gFakeCreateFails = false;

    // A registered model whose file is gone, with the path optional, is still refused.
    unlink(files_.back().c_str());
    std::shared_ptr<FakeEngine> engine;
    EXPECT_EQ(CreateFakeEngine(true, false, FactoryPathCheck::kWhenRegistered, "FACTORY_FAKE_MODEL", engine),
              FactoryOutcome::kModelMissing);

    Options options;
    std::string path;
    const int before = gFakeCreated;
    EXPECT_EQ(ovra::FactoryCreateModelEngine<FakeEngine>("NoSuchKind", "FACTORY_FAKE_MODEL", options, nullptr,
                                                         FactoryPathCheck::kAlways, engine, path),
              FactoryOutcome::kNotSupported);
    EXPECT_EQ(gFakeCreated, before);
}

}  // namespace
