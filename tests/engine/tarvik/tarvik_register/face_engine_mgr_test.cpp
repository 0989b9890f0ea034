#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "engine/tarvik/tarvik_register/tarvik_register.h"
#include "tests/support/log_capture.h"

namespace {

using ovra::Dims;
using ovra::FaceEngineMgr;
using tarvik_test::LogCapture;

int FuncA() { return 1; }
int FuncB() { return 2; }

void* Ptr(int (*f)()) { return ovra::TarvikCreateFuncPtr(f); }

// Registered while the test binary loads, the way engine files register.
const ovra::TarvikRegister gLoadTimeRegister("LoadTimeKind", reinterpret_cast<void*>(&FuncA),
                                             {"LOAD_TIME_MODEL", "load_time.omc"}, {{{5, 1, 128, 128}}},
                                             {{{5, 142, 1, 1}, {5, 3, 1, 1}}});

TEST(FaceEngineMgr, LoadTimeRegistrationIsVisible) {
    auto& mgr = FaceEngineMgr::GetInstance();
    EXPECT_EQ(mgr.GetEngineCreateFunc("LoadTimeKind"), Ptr(&FuncA));
    auto in = mgr.GetEngineInputDims("LOAD_TIME_MODEL");
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].n, 5u);
    EXPECT_EQ(in[0].c, 1u);
    EXPECT_EQ(in[0].h, 128u);
    EXPECT_EQ(in[0].w, 128u);
    EXPECT_EQ(in[0].dataType, 0);
    EXPECT_EQ(in[0].size, 0u);
    EXPECT_TRUE(in[0].name.empty());
    EXPECT_EQ(mgr.GetEngineOutputDims("LOAD_TIME_MODEL").size(), 2u);
    EXPECT_EQ(mgr.GetModelPath("LOAD_TIME_MODEL"), "/vendor/etc/models/Tarvik/build/load_time.omc");
}

TEST(FaceEngineMgr, FirstRegistrationWinsPerMap) {
    LogCapture capture;
    auto& mgr = FaceEngineMgr::GetInstance();
    mgr.RegEngineCreateFunc("DupKind", Ptr(&FuncA), {"DUP_MODEL", "first.omc"}, {{{1, 3, 8, 8}}}, {{{1, 2, 1, 1}}});
    mgr.RegEngineCreateFunc("DupKind", Ptr(&FuncB), {"DUP_MODEL", "second.omc"}, {{{9, 9, 9, 9}}}, {{{7, 7, 7, 7}}});
    EXPECT_EQ(capture.Count("DupKind register success!"), 1);
    EXPECT_EQ(capture.Count("DUP_MODEL register Model path success!"), 1);
    EXPECT_EQ(mgr.GetEngineCreateFunc("DupKind"), Ptr(&FuncA));
    EXPECT_EQ(mgr.GetEngineInputDims("DUP_MODEL")[0].n, 1u);
    EXPECT_EQ(mgr.GetEngineOutputDims("DUP_MODEL")[0].c, 2u);
    EXPECT_EQ(mgr.GetModelPath("DUP_MODEL"), "/vendor/etc/models/Tarvik/build/first.omc");

    // A later kind may add shapes for a model whose paths are already known, map by map.
    mgr.RegEngineCreateFunc("PartialKind", Ptr(&FuncA), {"PARTIAL_MODEL", "p.omc"}, {{}}, {{{1, 1, 1, 1}}});
    mgr.RegEngineCreateFunc("PartialKind2", Ptr(&FuncA), {"PARTIAL_MODEL", "q.omc"}, {{{2, 2, 2, 2}}}, {{}});
    EXPECT_EQ(mgr.GetEngineInputDims("PARTIAL_MODEL")[0].n, 2u);
    EXPECT_EQ(mgr.GetEngineOutputDims("PARTIAL_MODEL")[0].n, 1u);
    EXPECT_EQ(mgr.GetModelPath("PARTIAL_MODEL"), "/vendor/etc/models/Tarvik/build/p.omc");
}

TEST(FaceEngineMgr, MsAnywhereSelectsTheSecondDirectory) {
    struct Case {
        const char* model;
        const char* file;
        const char* path;
    };
    const Case cases[] = {
        {"MS_A", "net.ms", "/vendor/etc/camera/semantic/model/CVEngine/net.ms"},
        {"MS_B", "x.msq", "/vendor/etc/camera/semantic/model/CVEngine/x.msq"},
        {"MS_C", "a.msb.omc", "/vendor/etc/camera/semantic/model/CVEngine/a.msb.omc"},
        {"MS_D", "face.omc", "/vendor/etc/models/Tarvik/build/face.omc"},
        {"MS_E", "m_s.omc", "/vendor/etc/models/Tarvik/build/m_s.omc"},
    };
    auto& mgr = FaceEngineMgr::GetInstance();
    for (const Case& c : cases) {
        mgr.RegEngineCreateFunc("MsKind", Ptr(&FuncA), {c.model, c.file}, {{{1, 1, 1, 1}}}, {{{1, 1, 1, 1}}});
        EXPECT_EQ(mgr.GetModelPath(c.model), c.path) << c.file;
    }
}

TEST(FaceEngineMgr, WrongLengthModelListKeepsTheKindOnly) {
    LogCapture capture;
    auto& mgr = FaceEngineMgr::GetInstance();
    mgr.RegEngineCreateFunc("OddKind", Ptr(&FuncB), {"ODD_A", "a.omc", "ODD_B"}, {{{1, 1, 1, 1}}}, {{{1, 1, 1, 1}}});
    EXPECT_TRUE(capture.Has(3, "modelNamePath.size() != inputDims.size() * 2!"));
    EXPECT_TRUE(capture.Has(1, "OddKind register success!"));
    EXPECT_EQ(mgr.GetEngineCreateFunc("OddKind"), Ptr(&FuncB));
    EXPECT_EQ(mgr.GetModelPath("ODD_A"), "");
    EXPECT_EQ(mgr.GetModelPath("ODD_B"), "");
    EXPECT_TRUE(capture.Has(2, "ODD_A path not registed!"));
    EXPECT_TRUE(capture.Has(2, "ODD_B path not registed!"));
}

TEST(FaceEngineMgr, EmptyInputShapesCreateNoKeyButLog) {
    LogCapture capture;
    auto& mgr = FaceEngineMgr::GetInstance();
    mgr.RegEngineCreateFunc("EmptyKind", Ptr(&FuncA), {"EMPTY_IN", "e.omc"}, {{}}, {{{1, 2, 1, 1}}});
    EXPECT_TRUE(capture.Has(1, "EMPTY_IN register Model inputTensorDims success!"));
    EXPECT_TRUE(mgr.GetEngineInputDims("EMPTY_IN").empty());
    EXPECT_TRUE(capture.Has(3, "EMPTY_IN InputTensorDims not registed!"));
    EXPECT_EQ(mgr.GetEngineOutputDims("EMPTY_IN").size(), 1u);
}

TEST(FaceEngineMgr, FewerOutputListsThanModelsIsNotReadPast) {
    LogCapture capture;
    auto& mgr = FaceEngineMgr::GetInstance();
    mgr.RegEngineCreateFunc("ShortOutKind", Ptr(&FuncA), {"SHORT_A", "a.omc", "SHORT_B", "b.omc"},
                            {{{1, 1, 1, 1}}, {{2, 2, 2, 2}}}, {{{3, 3, 3, 3}}});
    EXPECT_EQ(mgr.GetEngineOutputDims("SHORT_A").size(), 1u);
    EXPECT_TRUE(mgr.GetEngineOutputDims("SHORT_B").empty());
    EXPECT_EQ(mgr.GetEngineInputDims("SHORT_B").size(), 1u);
    EXPECT_EQ(mgr.GetModelPath("SHORT_B"), "/vendor/etc/models/Tarvik/build/b.omc");
}

TEST(FaceEngineMgr, UnknownNamesLogAndReturnEmpty) {
    LogCapture capture;
    auto& mgr = FaceEngineMgr::GetInstance();
    EXPECT_EQ(mgr.GetEngineCreateFunc("NoSuchKind"), nullptr);
    EXPECT_TRUE(mgr.GetEngineInputDims("NO_SUCH").empty());
    EXPECT_TRUE(mgr.GetEngineOutputDims("NO_SUCH").empty());
    EXPECT_EQ(mgr.GetModelPath("NO_SUCH"), "");
    EXPECT_EQ(capture.Messages(),
              (std::vector<std::string>{"NoSuchKind not registed!", "NO_SUCH InputTensorDims not registed!",
                                        "NO_SUCH OutputTensorDims not registed!", "NO_SUCH path not registed!"}));
    EXPECT_EQ(capture.Entries()[3].level, 2);
}

TEST(FaceEngineMgr, ConcurrentRegistrationsAndLookups) {
    LogCapture capture;
    auto& mgr = FaceEngineMgr::GetInstance();
    constexpr int kThreads = 8;
    constexpr int kPerThread = 50;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::string model = "CONC_" + std::to_string(t) + "_" + std::to_string(i);
                const uint32_t n = static_cast<uint32_t>(t * 1000 + i);
                mgr.RegEngineCreateFunc("ConcKind" + std::to_string(t), Ptr(&FuncA), {model, model + ".omc"},
                                        {{{n, 1, 1, 1}}}, {{{n, 2, 1, 1}}});
                // Read the models other threads may be writing at the same time.
                const std::string other = "CONC_" + std::to_string((t + 1) % kThreads) + "_" + std::to_string(i);
                auto dims = mgr.GetEngineInputDims(other);
                if (!dims.empty() && dims[0].n != static_cast<uint32_t>(((t + 1) % kThreads) * 1000 + i)) {
                    ++mismatches;
                }
                mgr.GetModelPath(other);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            auto dims = mgr.GetEngineOutputDims("CONC_" + std::to_string(t) + "_" + std::to_string(i));
            ASSERT_EQ(dims.size(), 1u);
            EXPECT_EQ(dims[0].n, static_cast<uint32_t>(t * 1000 + i));
        }
    }
}

}  // namespace
