#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "engine/tarvik/common/tarvik_log_internal.h"
#include "platform/ai_framework/ai_framework.h"
#include "platform/ai_framework/ai_model_backend.h"
#include "platform/ai_framework/programmable_backend.h"
#include "platform/camera/controls_3a_region.h"
#include "platform/securec/securec.h"
#include "tests/support/log_capture.h"

namespace {

using tarvik_test::LogCapture;

TEST(SecureMemory, CopyWithinBoundsSucceeds) {
    char dest[8] = {};
    const char src[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(memcpy_s(dest, sizeof(dest), src, sizeof(src)), 0);
    EXPECT_EQ(std::memcmp(dest, src, 4), 0);
    EXPECT_EQ(memcpy_s(dest, sizeof(dest), src, 0), 0);
}

TEST(SecureMemory, CopyRefusalsWriteNothingPastDestMax) {
    struct Guarded {
        char dest[8];
        char guard[8];
    } g;
    std::memset(&g, 0x5A, sizeof(g));
    const char src[16] = "0123456789abcde";
    EXPECT_NE(memcpy_s(g.dest, sizeof(g.dest), src, sizeof(src)), 0);
    EXPECT_NE(memcpy_s(nullptr, 8, src, 4), 0);
    EXPECT_NE(memcpy_s(g.dest, sizeof(g.dest), nullptr, 4), 0);
    for (char c : g.guard) {
        EXPECT_EQ(c, 0x5A);
    }
    char buf[16] = "overlapping....";
    EXPECT_NE(memcpy_s(buf + 2, 8, buf, 8), 0);
    EXPECT_NE(memcpy_s(buf, 8, buf + 2, 8), 0);
}

TEST(SecureMemory, FillRefusals) {
    struct Guarded {
        unsigned char dest[8];
        unsigned char guard[8];
    } g;
    std::memset(&g, 0x11, sizeof(g));
    EXPECT_EQ(memset_s(g.dest, sizeof(g.dest), 0x7F, 8), 0);
    EXPECT_EQ(g.dest[7], 0x7F);
    EXPECT_NE(memset_s(g.dest, sizeof(g.dest), 0x22, 12), 0);
    EXPECT_NE(memset_s(nullptr, 8, 0, 4), 0);
    for (unsigned char c : g.guard) {
        EXPECT_EQ(c, 0x11);
    }
}

TEST(Logging, LineCarriesFilePrefixAndQuotedMessage) {
    LogCapture capture;
    const int line = __LINE__ + 1;
    TK_LOGE("value %d of %s", 5, "x");
    auto entries = capture.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, 3);
    EXPECT_EQ(entries[0].tag, "TKTarvik");
    EXPECT_EQ(entries[0].line, "platform_test.cpp TestBody(" + std::to_string(line) + ")::\"[CV]::\" \"value 5 of x\"");
    EXPECT_EQ(entries[0].message, "value 5 of x");
}

TEST(Logging, MinimumLevelFiltersBeforeTheSink) {
    LogCapture capture;
    ovra::SetLogMinLevel(ovra::AI_LOG_WARNING);
    TK_LOGD("trace line");
    TK_LOGI("info line");
    TK_LOGW("warning line");
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{"warning line"});
    std::string longText(2000, 'q');
    TK_LOGE("%s", longText.c_str());
    EXPECT_TRUE(capture.Has(longText));
}

TEST(TensorFactory, KindsAndDescriptions) {
    LogCapture capture;
    auto* factory = ovra::AITensorFactory::GetInstance();
    EXPECT_EQ(factory->CreateTensor("SomethingElse"), nullptr);
    auto tensor = factory->CreateTensor("AINeuralNetworkIonBuffer");
    ASSERT_NE(tensor, nullptr);
    auto simple = std::static_pointer_cast<ovra::AISimpleTensor>(tensor);
    EXPECT_TRUE(simple->Init(ovra::AINeuralNetworkBuffer::GetDescription("24", "0", "1", "2", "3", "1")));
    EXPECT_EQ(simple->GetSize(), 24u);
    ASSERT_NE(simple->GetBuffer(), nullptr);
    EXPECT_EQ(simple->GetShape().c, 2u);
    // Inconsistent or malformed descriptions are refused.
    EXPECT_FALSE(simple->Init(ovra::AINeuralNetworkBuffer::GetDescription("23", "0", "1", "2", "3", "1")));
    EXPECT_FALSE(simple->Init(ovra::AINeuralNetworkBuffer::GetDescription("6", "9", "1", "2", "3", "1")));
    EXPECT_FALSE(simple->Init(ovra::AINeuralNetworkBuffer::GetDescription("-6", "4", "1", "2", "3", "1")));
    // 27905 x 8681 x 49477 x 384773 x 4 is 4 modulo 2^64: a wrapped product must not pass for 4 bytes.
    EXPECT_FALSE(
        simple->Init(ovra::AINeuralNetworkBuffer::GetDescription("4", "0", "27905", "8681", "49477", "384773")));
    EXPECT_TRUE(capture.Has("inconsistent tensor description: size 4, type 0, 27905x8681x49477x384773"));

    auto plain = std::static_pointer_cast<ovra::AISimpleTensor>(factory->CreateTensor("AISimpleTensor"));
    ASSERT_NE(plain, nullptr);
    unsigned char memory[10] = {};
    plain->SetBuffer(memory, sizeof(memory), false);
    EXPECT_EQ(plain->GetBuffer(), memory);
    EXPECT_EQ(plain->GetSize(), 10u);
    EXPECT_FALSE(plain->GetShape().valid);
}

TEST(ModelManager, UnboundModelIsRefused) {
    LogCapture capture;
    auto manager = ovra::AIModelManagerFactory::Instance()->createModelManager();
    ASSERT_NE(manager, nullptr);
    auto description = std::make_shared<ovra::AIModelDescription>();
    description->set_name("NOBODY_BINDS_THIS");
    description->set_path("/nowhere/model.omc");
    EXPECT_NE(manager->Init(ovra::AIConfig::default_instance(), {description}), 0);
    ovra::AIContext context;
    std::vector<std::shared_ptr<ovra::IAITensor>> none;
    EXPECT_NE(manager->Process(context, none, none, 0xFFFFFFFFu), 0);
}

TEST(ModelManager, PathBindingWinsOverNameBinding) {
    std::vector<std::string> seen;
    ovra::ProgrammableModel byName;
    byName.onRun = [&](const ovra::ProgrammableModelCall&) {
        seen.push_back("name");
        return 0;
    };
    ovra::ProgrammableModel byPath;
    byPath.onRun = [&](const ovra::ProgrammableModelCall& call) {
        seen.push_back("path:" + call.context.GetPara("k"));
        return 0;
    };
    ovra::BindProgrammableModel("BOUND_MODEL", byName);
    ovra::BindProgrammableModel("/models/bound.omc", byPath);
    for (const char* path : {"/models/bound.omc", "/models/other.omc"}) {
        auto manager = ovra::AIModelManagerFactory::Instance()->createModelManager();
        auto description = std::make_shared<ovra::AIModelDescription>();
        description->set_name("BOUND_MODEL");
        description->set_path(path);
        ASSERT_EQ(manager->Init(ovra::AIConfig::default_instance(), {description}), 0);
        ovra::AIContext context;
        context.AddPara("k", "v");
        std::vector<std::shared_ptr<ovra::IAITensor>> none;
        EXPECT_EQ(manager->Process(context, none, none, 0xFFFFFFFFu), 0);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"path:v", "name"}));
    ovra::ClearProgrammableModels();
}

// Seeded fault injection: one run in ten fails, in each of the run faults, the same sequence for
// the same seed; loads after a first success fail one in ten.
TEST(ProgrammableFaults, SeededRateAndKinds) {
    ovra::BindProgrammableModel("FAULTY_MODEL", {});
    auto description = std::make_shared<ovra::AIModelDescription>();
    description->set_name("FAULTY_MODEL");
    description->set_path("/models/faulty.omc");
    std::vector<std::vector<ovra::ProgrammableFault>> sequences;
    for (int pass = 0; pass < 2; ++pass) {
        ovra::SetProgrammableFaults({2026, 10, ovra::kAllProgrammableFaults});
        auto manager = ovra::AIModelManagerFactory::Instance()->createModelManager();
        ASSERT_EQ(manager->Init(ovra::AIConfig::default_instance(), {description}), 0);
        std::vector<ovra::ProgrammableFault> sequence;
        for (int i = 0; i < 10000; ++i) {
            std::shared_ptr<ovra::IAITensor> out = ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor");
            ASSERT_TRUE(std::static_pointer_cast<ovra::AISimpleTensor>(out)->Init(
                ovra::AINeuralNetworkBuffer::GetDescription("16", "0", "1", "4", "1", "1")));
            std::vector<std::shared_ptr<ovra::IAITensor>> inputs;
            std::vector<std::shared_ptr<ovra::IAITensor>> outputs{out};
            ovra::AIContext context;
            const int32_t status = manager->Process(context, inputs, outputs, 0xFFFFFFFFu);
            const ovra::ProgrammableFault fault = ovra::LastProgrammableFault();
            sequence.push_back(fault);
            const auto view = ovra::ViewTensor(out);
            EXPECT_EQ(status, fault == ovra::ProgrammableFault::kRunError ? 1 : 0);
            EXPECT_EQ(view.size, fault == ovra::ProgrammableFault::kShortOutput ? 8u : 16u);
            if (fault == ovra::ProgrammableFault::kNanOutput) {
                EXPECT_TRUE(std::isnan(static_cast<const float*>(view.data)[3]));
            }
        }
        const ovra::ProgrammableFaultCounts counts = ovra::GetProgrammableFaultCounts();
        EXPECT_EQ(counts.runs, 10000u);
        const uint64_t faults = counts.runErrors + counts.shortOutputs + counts.nanOutputs;
        EXPECT_GT(faults, 900u);
        EXPECT_LT(faults, 1100u);
        for (uint64_t n : {counts.runErrors, counts.shortOutputs, counts.nanOutputs}) {
            EXPECT_GT(n, faults / 4);
        }
        // Loads: the first succeeds, later ones fail one in ten.
        int failed = 0;
        for (int i = 0; i < 1000; ++i) {
            auto again = ovra::AIModelManagerFactory::Instance()->createModelManager();
            failed += again->Init(ovra::AIConfig::default_instance(), {description}) != 0 ? 1 : 0;
        }
        EXPECT_GT(failed, 60);
        EXPECT_LT(failed, 140);
        EXPECT_EQ(ovra::GetProgrammableFaultCounts().loadFailures, static_cast<uint64_t>(failed));
        sequences.push_back(sequence);
    }
    EXPECT_EQ(sequences[0], sequences[1]);
    ovra::ClearProgrammableFaults();
    ovra::ClearProgrammableModels();
}

TEST(CameraRegion, EdgesThenTwoUnreadFieldsThenCoordinateSpace) {
    static_assert(sizeof(vq::Controls3ARegion) == 8 * sizeof(int32_t), "eight int32 fields");
    static_assert(offsetof(vq::Controls3ARegion, bottom) == 3 * sizeof(int32_t), "edges first");
    static_assert(offsetof(vq::Controls3ARegion, coordWidth) == 6 * sizeof(int32_t), "two fields between");
    static_assert(offsetof(vq::Controls3ARegion, coordHeight) == 7 * sizeof(int32_t), "height last");
}

}  // namespace
