/*
 * Runs model services against a programmable backend whose callbacks stand in for a network, and
 * checks statuses, output floats and logged lines. A test binds a model under a name or path, has
 * ModelServiceFactory create a service for it, then calls Process. Binding must come before
 * creation, because the backend loads the model while the service is being created. Input and
 * output shapes come from the registration in FaceEngineMgr, not from the bound model. Bindings
 * and injected faults are shared state that outlives a service, so they are cleared again. The
 * tensor tests at the end call CreateTensor directly and need no model.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "algorithm/face_utils/face_ai_common_utils.h"
#include "engine/tarvik/model_service/model_service.h"
#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/ai_framework/ai_model_backend.h"
#include "platform/ai_framework/programmable_backend.h"
#include "tests/support/face_engine_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using ovra::ModelServiceFactory;
using ovra::Options;
using tarvik_test::LogCapture;

// Sets only the three fields that CheckOptions judges. The rest, such as priority, keep the
// defaults of Options, and a test that needs another value sets it afterwards.
Options MakeOptions(uint32_t device, uint32_t dimOrder, uint32_t modelType) {
    Options o;
    o.device = device;
    o.dimOrder = dimOrder;
    o.modelType = modelType;
    return o;
}

// Tests in this fixture share one registration made before the first of them runs, and each binds
// its own model behaviour.
class ModelServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The shape lists run parallel to the name and path pairs. MS_TEST takes one 1x3x4x4 input
        // and gives outputs of 1x2x1x1 (2 elements) and 5x4x1x1 (20 elements), the counts used
        // throughout. MS_NO_OUT has an input but an empty output list, which its own test needs.
        ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc(
            "MsTestKind", nullptr, {"MS_TEST", "ms_test.omc", "MS_NO_OUT", "no_out.omc"},
            {{{1, 3, 4, 4}}, {{1, 1, 2, 2}}}, {{{1, 2, 1, 1}, {5, 4, 1, 1}}, {}});
    }
    // Bound callbacks often capture a test's locals by reference, so a binding must not survive
    // the test body and be run by a later test.
    void TearDown() override { ovra::ClearProgrammableModels(); }
};

// The checks stop at the first bad field, in the order device, dimOrder, modelType.
TEST_F(ModelServiceTest, CheckOptionsRefusesInOrder) {
    struct Case {
        Options options;
        std::string message;
    };
    // The first case is wrong in all three fields and the second in two, yet each expects a single
    // message. That is what pins the order: with device 2, dimOrder 2 and modelType 3, only the
    // device is named.
    const Case cases[] = {
        {MakeOptions(2, 2, 3), "device not support, device = 2."},
        {MakeOptions(1, 2, 3), "dimOrder not support, dimOrder = 2."},
        {MakeOptions(0, 0, 2), "modelType not support, modelType = 2."},
        {MakeOptions(0, 0, 3), "modelType not support, modelType = 3."},
    };
    for (const Case& c : cases) {
        LogCapture capture;
        EXPECT_EQ(ModelServiceFactory::CheckOptions(c.options), 1);
        EXPECT_EQ(capture.Messages(3), std::vector<std::string>{c.message});
        // Without this the line from the direct CheckOptions call would still be in the capture
        // and the factory's lines could not be compared exactly.
        capture.Clear();
        // The factory runs the same check first, so the same line appears again, followed by the
        // factory's own.
        EXPECT_EQ(ModelServiceFactory::CreateModelService("/m/ms_test.omc", "MS_TEST", c.options), nullptr);
        EXPECT_EQ(capture.Messages(3), (std::vector<std::string>{c.message, "CheckOptions failed!"}));
    }
    // The accepted types are not a range: 0, 1 and 4 pass while 2 and 3 are refused above.
    for (uint32_t type : {0u, 1u, 4u}) {
        EXPECT_EQ(ModelServiceFactory::CheckOptions(MakeOptions(1, 1, type)), 0);
    }
}

// The pair of device and dimOrder decides which service class is built, and one pair has none.
TEST_F(ModelServiceTest, DeviceAndLayoutSelectTheArrangement) {
    // A model without callbacks still loads, which is enough here because nothing is run.
    ovra::BindProgrammableModel("MS_TEST", {});
    {
        LogCapture capture;
        // Device 1 with dimOrder 1 passes CheckOptions, as the test above shows, and fails only
        // when the class is chosen. So the log holds this one line and no "CheckOptions failed!".
        EXPECT_EQ(ModelServiceFactory::CreateModelService("/m/ms_test.omc", "MS_TEST", MakeOptions(1, 1, 0)), nullptr);
        EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"unsupport ModelService, dimOrder = 1, device = 1."});
    }
    auto nhwc = ModelServiceFactory::CreateModelService("/m/ms_test.omc", "MS_TEST", MakeOptions(1, 0, 0));
    ASSERT_NE(nhwc, nullptr);
    EXPECT_NE(dynamic_cast<ovra::UNITKModelServiceNHWC*>(nhwc.get()), nullptr);
    EXPECT_EQ(nhwc->GetModelName(), "MS_TEST");
    // Device 0 takes both layouts, and both lead to the same base class.
    for (uint32_t dimOrder : {0u, 1u}) {
        auto base = ModelServiceFactory::CreateModelService("/m/ms_test.omc", "MS_TEST", MakeOptions(0, dimOrder, 0));
        ASSERT_NE(base, nullptr);
        EXPECT_NE(dynamic_cast<ovra::TKModelServiceBase*>(base.get()), nullptr);
    }
}

// The order of the items is part of what is checked, since the pairs are collected in a vector and
// compared as a whole.
TEST_F(ModelServiceTest, ConfigurationItemsReachTheBackendInOrder) {
    struct Case {
        const char* path;
        bool runtime;
    };
    // The runtime item depends on the path. "/m/x.ms.bak" gets it although ".ms" is not at its
    // end, while "/m/ms_test.omc" does not, although it contains "ms" without the dot before it.
    const Case cases[] = {{"/m/ms_test.omc", false}, {"/m/x.ms.bak", true}, {"/m/net.ms", true}};
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> items;
        std::string name, path;
        int frequency = 0;
        ovra::ProgrammableModel model;
        // onLoad runs inside CreateModelService and fills the locals of this loop turn by
        // reference. Each turn therefore binds a new model before it creates a service, replacing
        // the callback that refers to the previous turn's locals.
        model.onLoad = [&](const ovra::AIConfig& config, const ovra::AIModelDescription& d) {
            for (int i = 0; i < config.items_size(); ++i) {
                items.emplace_back(config.items(i).name(), config.items(i).value());
            }
            name = d.name();
            path = d.path();
            frequency = d.frequency();
            return 0;
        };
        ovra::BindProgrammableModel("MS_TEST", model);
        Options options = MakeOptions(0, 1, 4);
        // A negative priority shows that the value reaches the configuration as signed decimal
        // text, "-7".
        options.priority = -7;
        ASSERT_NE(ModelServiceFactory::CreateModelService(c.path, "MS_TEST", options), nullptr);
        std::vector<std::pair<std::string, std::string>> expected{{"priority", "-7"}, {"isCheckInputTensor", "0"}};
        if (c.runtime) {
            expected.emplace_back("runtime", "QNNDSP");
        }
        EXPECT_EQ(items, expected) << c.path;
        EXPECT_EQ(name, "MS_TEST");
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(frequency, 1);
    }
}

// Looks at the output tensors as the backend receives them: their byte sizes, their type and their
// zero fill.
TEST_F(ModelServiceTest, OutputsAreZeroFilledPerShapeWithTheModelTypeSize) {
    struct Case {
        uint32_t modelType;
        uint32_t elementSize;
    };
    // Pairs each accepted model type with its bytes per element, so the same shapes give three
    // different buffer sizes.
    for (const Case& c : {Case{0, 4}, Case{1, 2}, Case{4, 1}}) {
        std::vector<ovra::AITensorView> seen;
        ovra::ProgrammableModel model;
        // The callback writes nothing and only keeps views of the outputs, so the bytes read after
        // the run are the ones the service prepared. The views are read while the service is still
        // alive.
        model.onRun = [&](const ovra::ProgrammableModelCall& call) {
            for (const auto& t : call.outputs) {
                seen.push_back(ovra::ViewTensor(t));
            }
            return 0;
        };
        ovra::BindProgrammableModel("MS_TEST", model);
        auto service =
            ModelServiceFactory::CreateModelService("/m/ms_test.omc", "MS_TEST", MakeOptions(0, 1, c.modelType));
        ASSERT_NE(service, nullptr);
        std::vector<std::shared_ptr<ovra::IAITensor>> inputs;
        std::vector<float*> outputs;
        ASSERT_EQ(service->Process(inputs, outputs), 0);
        ASSERT_EQ(seen.size(), 2u);
        // Sizes are in bytes: the 2 elements of output 0 take 8, 4 or 2 bytes for types 0, 1 and
        // 4, and the 20 elements of output 1 take 80, 40 or 20.
        EXPECT_EQ(seen[0].size, 2 * c.elementSize);
        EXPECT_EQ(seen[1].size, 20 * c.elementSize);
        EXPECT_EQ(seen[1].shape.dataType, static_cast<int32_t>(c.modelType));
        EXPECT_EQ(seen[1].shape.n, 5u);
        for (const auto& v : seen) {
            const auto* bytes = static_cast<const unsigned char*>(v.data);
            for (uint32_t i = 0; i < v.size; ++i) {
                ASSERT_EQ(bytes[i], 0);
            }
        }
        ASSERT_EQ(outputs.size(), 2u);
        // float32 outputs are the framework's buffers; the other types are read through float views.
        EXPECT_EQ(static_cast<void*>(outputs[0]) == seen[0].data, c.modelType == 0);
        // Counts are in elements and so do not change with the type. An index past the last output
        // gives 0 instead of failing.
        EXPECT_EQ(service->GetOutputElementCount(0), 2u);
        EXPECT_EQ(service->GetOutputElementCount(1), 20u);
        EXPECT_EQ(service->GetOutputElementCount(2), 0u);
    }
}

TEST_F(ModelServiceTest, OutputsOfEveryElementTypeAreReadAsFloats) {
    // Bit patterns the framework writes, and the float each one must read as.
    struct Element {
        // The half pattern is written when the model type is 1 and the byte when it is 4; each has
        // its own expected float. For example, 0x3555 is 2^-2 * (1 + 341/1024) = 0.333251953125,
        // and byte 51 reads as 51 / 255 = 0.2.
        uint16_t half;
        uint8_t byte;
        float fromHalf;
        float fromByte;
    };
    const Element elements[] = {
        {0x3C00, 0, 1.0f, 0.0f},
        {0xC000, 255, -2.0f, 1.0f},
        {0x3555, 51, 0.333251953125f, 0.2f},
        {0x0001, 128, 5.9604644775390625e-08f, 128.0f / 255.0f},
        {0x7BFF, 1, 65504.0f, 1.0f / 255.0f},
    };
    for (uint32_t modelType : {1u, 4u}) {
        ovra::ProgrammableModel model;
        // Only the first five of output 1's 20 elements are written, so the remainder shows what
        // untouched elements read as.
        model.onRun = [&](const ovra::ProgrammableModelCall& call) {
            auto out = ovra::ViewTensor(call.outputs[1]);
            for (size_t i = 0; i < 5; ++i) {
                if (modelType == 1) {
                    // The buffer is addressed in bytes, so element i of a 16-bit output starts at
                    // offset 2 * i.
                    std::memcpy(static_cast<uint8_t*>(out.data) + 2 * i, &elements[i].half, 2);
                } else {
                    static_cast<uint8_t*>(out.data)[i] = elements[i].byte;
                }
            }
            return 0;
        };
        ovra::BindProgrammableModel("MS_TEST", model);
        auto service =
            ModelServiceFactory::CreateModelService("/m/ms_test.omc", "MS_TEST", MakeOptions(0, 1, modelType));
        ASSERT_NE(service, nullptr);
        std::vector<std::shared_ptr<ovra::IAITensor>> inputs;
        std::vector<float*> outputs;
        ASSERT_EQ(service->Process(inputs, outputs), 0);
        ASSERT_EQ(outputs.size(), 2u);
        for (size_t i = 0; i < 5; ++i) {
            if (modelType == 1) {
                // Every half value is exactly representable as a float, so equality is exact here,
                // whereas the division by 255 below rounds and is compared with a tolerance.
                EXPECT_EQ(outputs[1][i], elements[i].fromHalf) << i;
            } else {
                EXPECT_FLOAT_EQ(outputs[1][i], elements[i].fromByte) << i;
            }
        }
        // The zero fill survives the conversion: an all-zero half and a zero byte both read as
        // 0.0.
        for (size_t i = 5; i < 20; ++i) {
            EXPECT_EQ(outputs[1][i], 0.0f);
        }
    }
    float widened[3] = {};
    const uint16_t specials[3] = {0x7C00, 0xFC00, 0x7E00};
    // The conversion is called directly with type 1 and 3 elements. Infinities keep their sign and
    // a NaN stays a NaN; none is turned into a finite number.
    ASSERT_TRUE(ovra::ModelService::WidenOutput(specials, 1, 3, widened));
    EXPECT_TRUE(std::isinf(widened[0]) && widened[0] > 0);
    EXPECT_TRUE(std::isinf(widened[1]) && widened[1] < 0);
    EXPECT_TRUE(std::isnan(widened[2]));
    // Type 3, which CheckOptions also refuses, is reported by the return value.
    EXPECT_FALSE(ovra::ModelService::WidenOutput(specials, 3, 3, widened));
}

// Runs one service twice with the same output vector, to show what the caller finds there and what
// the backend is told.
TEST_F(ModelServiceTest, ProcessRunsWithContextAndAppendsWithoutClearing) {
    std::vector<std::string> contexts;
    const ovra::IAITensor* firstInput = nullptr;
    ovra::ProgrammableModel model;
    model.onRun = [&](const ovra::ProgrammableModelCall& call) {
        contexts.push_back(call.context.GetPara("model_name"));
        // Keeps the raw address so that it can be compared with the caller's tensor: the input
        // must arrive as the same object, not as a copy.
        firstInput = call.inputs.empty() ? nullptr : call.inputs[0].get();
        auto out = ovra::ViewTensor(call.outputs[0]);
        static_cast<float*>(out.data)[1] = 2.5f;
        return 0;
    };
    // Bound by path here, while the other tests bind by name, so this also shows that a path finds
    // its model.
    ovra::BindProgrammableModel("/m/ms_test.omc", model);
    auto service = ModelServiceFactory::CreateModelService("/m/ms_test.omc", "MS_TEST", MakeOptions(1, 0, 0));
    ASSERT_NE(service, nullptr);
    ovra::TensorDimension inDim{1, 3, 4, 4, 0, 0, ""};
    std::shared_ptr<ovra::IAITensor> input;
    ASSERT_EQ(ovra::FaceAICommonUtils::CreateTensor(inDim, input, 0), 0);
    std::vector<std::shared_ptr<ovra::IAITensor>> inputs{input};
    std::vector<float*> outputs;
    ASSERT_EQ(service->Process(inputs, outputs), 0);
    // Process adds its pointers at the end of the vector, so two runs of a model with two outputs
    // leave four entries. A caller that reuses the vector must clear it between runs.
    ASSERT_EQ(service->Process(inputs, outputs), 0);
    ASSERT_EQ(outputs.size(), 4u);
    // Both runs hand out the same buffer, so a pointer kept from an earlier run shows the values
    // of the latest one.
    EXPECT_EQ(outputs[0], outputs[2]);
    EXPECT_EQ(outputs[0][1], 2.5f);
    EXPECT_EQ(firstInput, input.get());
    EXPECT_EQ(contexts, (std::vector<std::string>{"MS_TEST", "MS_TEST"}));
}

// A run with fewer inputs than the batch tells the framework how many places are filled, for that run
// only, through either arrangement; a count beyond the batch fails without running.
TEST_F(ModelServiceTest, FilledBatchReachesTheFrameworkForOneRun) {
    // Registered here because a batch above 1 is needed: five places, with two output elements for
    // each.
    ovra::FaceEngineMgr::GetInstance().RegEngineCreateFunc("MsBatchKind", nullptr, {"MS_BATCH", "ms_batch.omc"},
                                                           {{{5, 3, 4, 4}}}, {{{5, 2, 1, 1}}});
    std::vector<std::string> seen;
    // The recorder adds one string per run that reaches the backend: the filled count, or "whole"
    // when no partial count was passed on.
    const ovra::ProgrammableModel model = tarvik_test::FilledBatchRecorder(seen);
    ovra::BindProgrammableModel("MS_BATCH", model);
    for (const Options& options : {MakeOptions(0, 1, 0), MakeOptions(1, 0, 0)}) {
        seen.clear();
        auto service = ModelServiceFactory::CreateModelService("/m/ms_batch.omc", "MS_BATCH", options);
        ASSERT_NE(service, nullptr);
        std::vector<std::shared_ptr<ovra::IAITensor>> inputs;
        std::vector<float*> outputs;
        const struct {
            int64_t places;  // -1: no call before the run
            int32_t status;
        } runs[] = {{2, 0}, {-1, 0}, {1, 0}, {5, 0}, {0, 0}, {4, 0}, {6, 1}, {-1, 0}};
        // The steps share one service, so a count left over from one run would show in the next.
        // After 2, the run without a call records "whole". Counts 5 and 0 also mean the whole
        // batch. Count 6 is refused, and the run after it is whole again, so the refused count is
        // dropped too.
        for (const auto& run : runs) {
            if (run.places >= 0) {
                service->SetFilledBatch(static_cast<uint32_t>(run.places));
            }
            LogCapture capture;
            // The input list stays empty throughout, so the filled count can only come from
            // SetFilledBatch.
            EXPECT_EQ(service->Process(inputs, outputs), run.status) << run.places;
            if (run.status != 0) {
                EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"MS_BATCH: 6 filled places, the model's "
                                                                        "batch is 5!"});
            }
        }
        // Eight runs leave seven records, because the refused one never reaches the backend.
        EXPECT_EQ(seen, (std::vector<std::string>{"2", "whole", "1", "whole", "whole", "4", "whole"}))
            << "device " << options.device;
    }
}

TEST_F(ModelServiceTest, FailedRunIsReported) {
    ovra::ProgrammableModel model;
    // The backend's own status is not passed on: 5 here comes back from Process as 1.
    model.onRun = [](const ovra::ProgrammableModelCall&) { return 5; };
    ovra::BindProgrammableModel("MS_TEST", model);
    auto service = ModelServiceFactory::CreateModelService("/m/ms_test.omc", "MS_TEST", MakeOptions(0, 1, 0));
    ASSERT_NE(service, nullptr);
    LogCapture capture;
    std::vector<std::shared_ptr<ovra::IAITensor>> inputs;
    std::vector<float*> outputs;
    EXPECT_EQ(service->Process(inputs, outputs), 1);
    EXPECT_TRUE(capture.Has(3, "MS_TEST model process failed!"));
    // A failed run adds no pointers, so the caller cannot mistake old or half-written buffers for
    // results.
    EXPECT_TRUE(outputs.empty());
}

TEST_F(ModelServiceTest, FailedInitIsNeverReturnedAndRefusesProcess) {
    ovra::ProgrammableModel model;
    // Makes the load itself fail, which happens during Init and before any run.
    model.onLoad = [](const ovra::AIConfig&, const ovra::AIModelDescription&) { return 1; };
    ovra::BindProgrammableModel("MS_TEST", model);
    {
        LogCapture capture;
        EXPECT_EQ(ModelServiceFactory::CreateModelService("/m/ms_test.omc", "MS_TEST", MakeOptions(0, 1, 0)), nullptr);
        // The service logs its own reason first and the factory closes with this line, hence the
        // check on the last message.
        EXPECT_EQ(capture.Messages(3).back(), "Init ModelService failed!");
        EXPECT_TRUE(capture.Has(3, "init modelManager failed!"));
    }
    // The factory gives back nullptr in this case, so the service is built by hand to reach the
    // state after a failed Init.
    ovra::TKModelServiceBase service;
    EXPECT_EQ(service.Init("/m/ms_test.omc", "MS_TEST", MakeOptions(0, 1, 0)), 1);
    LogCapture capture;
    std::vector<std::shared_ptr<ovra::IAITensor>> inputs;
    std::vector<float*> outputs;
    // Process must refuse with a status and one log line when Init left no manager behind.
    EXPECT_EQ(service.Process(inputs, outputs), 1);
    EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"modelManager_ is nullptr!"});
}

TEST_F(ModelServiceTest, MissingOutputShapesFailInit) {
    // The model is bound and would load, so the failure can only come from the empty output list
    // of its registration.
    ovra::BindProgrammableModel("MS_NO_OUT", {});
    LogCapture capture;
    EXPECT_EQ(ModelServiceFactory::CreateModelService("/m/no_out.omc", "MS_NO_OUT", MakeOptions(0, 1, 0)), nullptr);
    EXPECT_TRUE(capture.Has(3, "query input/output dims failed!"));
    EXPECT_EQ(capture.Messages(3).back(), "Init ModelService failed!");
}

// Writes value into every element of an output of the given element type.
void FillOutput(const std::shared_ptr<ovra::IAITensor>& tensor, uint32_t type, float value) {
    auto view = ovra::ViewTensor(tensor);
    auto* bytes = static_cast<uint8_t*>(view.data);
    // For type 1 any value other than 0.5 is written as 1.0, so callers must pass one of these
    // two.
    const uint16_t half = value == 0.5f ? 0x3800 : 0x3C00;  // 0.5 or 1.0
    // The counter is a byte offset, because view.size is in bytes, and each branch advances it by
    // its own element size.
    for (uint32_t i = 0; i < view.size;) {
        if (type == 0) {
            std::memcpy(bytes + i, &value, 4);
            i += 4;
        } else if (type == 1) {
            std::memcpy(bytes + i, &half, 2);
            i += 2;
        } else {
            // Adding 0.5 rounds to the nearest byte: 0.5 gives 127.5 + 0.5 = 128, and 1.0 gives
            // 255.
            bytes[i++] = static_cast<uint8_t>(value * 255.0f + 0.5f);
        }
    }
}

// The framework failing under the service: every injected run fault fails the run with its log
// line, and the next run (without faults) gives what a run that never failed gives.
TEST_F(ModelServiceTest, InjectedRunFaultsFailTheRunAndTheNextRunRecovers) {
    const ovra::ProgrammableFault kinds[] = {ovra::ProgrammableFault::kRunError, ovra::ProgrammableFault::kShortOutput,
                                             ovra::ProgrammableFault::kNanOutput};
    for (uint32_t type : {0u, 1u, 4u}) {
        ovra::ProgrammableModel model;
        model.onRun = [type](const ovra::ProgrammableModelCall& call) {
            // The two outputs get different values, so a mix-up between them would show after
            // recovery.
            FillOutput(call.outputs[0], type, 0.5f);
            FillOutput(call.outputs[1], type, 1.0f);
            return 0;
        };
        ovra::BindProgrammableModel("MS_TEST", model);
        for (ovra::ProgrammableFault kind : kinds) {
            auto service =
                ModelServiceFactory::CreateModelService("/m/ms_test.omc", "MS_TEST", MakeOptions(0, 1, type));
            ASSERT_NE(service, nullptr);
            std::vector<std::shared_ptr<ovra::IAITensor>> inputs;
            // Set after the service exists, so the load is not touched, and limited to one kind so
            // that the expected log line is known.
            ovra::SetProgrammableFaults({7, 1, ovra::ProgrammableFaultBit(kind)});
            std::vector<float*> outputs;
            LogCapture capture;
            const int32_t status = service->Process(inputs, outputs);
            // Confirms that the wanted fault really fired; otherwise the checks below would be
            // judging an ordinary run.
            ASSERT_EQ(ovra::LastProgrammableFault(), kind);
            const uint32_t size = type == 0 ? 4 : (type == 1 ? 2 : 1);
            if (kind == ovra::ProgrammableFault::kRunError) {
                EXPECT_EQ(status, 1);
                EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"MS_TEST model process failed!"});
            } else if (kind == ovra::ProgrammableFault::kShortOutput) {
                // Output 0 (2 elements) comes back with 1, or output 1 (20 elements) with 10.
                const std::vector<std::string> first{"output 0 holds " + std::to_string(size) +
                                                     " bytes, its shape needs " + std::to_string(2 * size) + "!"};
                const std::vector<std::string> second{"output 1 holds " + std::to_string(10 * size) +
                                                      " bytes, its shape needs " + std::to_string(20 * size) + "!"};
                EXPECT_EQ(status, 1);
                // The test does not fix which output is cut short, so either message is accepted.
                // For type 1 they are 2 bytes where 4 are needed, or 20 where 40 are needed.
                EXPECT_TRUE(capture.Messages(3) == first || capture.Messages(3) == second) << capture.Messages(3)[0];
            } else if (type != 4) {
                EXPECT_EQ(status, 1);
                EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"MS_TEST output 0 holds no finite value!"});
            } else {
                // A byte has no NaN: a broken 8-bit network shows as a failed run, never as bytes
                // that read as valid values.
                EXPECT_EQ(status, 1);
                EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"MS_TEST model process failed!"});
                EXPECT_TRUE(outputs.empty());
            }
            ovra::ClearProgrammableFaults();
            // Process appends, so without this any pointers left from the faulty run would upset
            // the count of two.
            outputs.clear();
            // The same service is used again without a new load, which proves that a failed run
            // leaves nothing broken behind in it.
            ASSERT_EQ(service->Process(inputs, outputs), 0) << type;
            ASSERT_EQ(outputs.size(), 2u);
            // A byte cannot hold 0.5 exactly: it was stored as 128 and reads back as 128 / 255,
            // about 0.502.
            const float half = type == 4 ? 128.0f / 255.0f : 0.5f;
            EXPECT_EQ(outputs[0][0], half);
            EXPECT_EQ(outputs[0][1], half);
            for (int i = 0; i < 20; ++i) {
                EXPECT_EQ(outputs[1][i], 1.0f);
            }
        }
    }
}

// An 8-bit output reads through the scale and zero point the loaded model declares for it; an
// output without a declaration keeps q / 255.
TEST_F(ModelServiceTest, EightBitOutputsUseTheDeclaredScaleAndZeroPoint) {
    ovra::ProgrammableModel model;
    model.onRun = [](const ovra::ProgrammableModelCall& call) {
        const uint8_t first[2] = {0, 255};
        const uint8_t second[20] = {128, 129, 127, 0, 255};
        // The initialiser of second gives five bytes and the other fifteen are zero, so the copy
        // of 20 bytes fills the whole output.
        std::memcpy(ovra::ViewTensor(call.outputs[0]).data, first, 2);
        std::memcpy(ovra::ViewTensor(call.outputs[1]).data, second, 20);
        return 0;
    };
    ovra::AITensorDeclaration radians;  // a signed range around zero point 128
    radians.scale = 0.025f;
    radians.zeroPoint = 128;
    // Declarations match outputs by position. The default one at index 0 declares nothing, so
    // output 0 keeps the plain mapping while output 1 uses its own.
    model.declaration.outputs = {ovra::AITensorDeclaration(), radians};
    ovra::BindProgrammableModel("MS_TEST", model);
    auto service = ModelServiceFactory::CreateModelService("/m/ms_test.omc", "MS_TEST", MakeOptions(0, 1, 4));
    ASSERT_NE(service, nullptr);
    std::vector<std::shared_ptr<ovra::IAITensor>> inputs;
    std::vector<float*> outputs;
    ASSERT_EQ(service->Process(inputs, outputs), 0);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0][0], 0.0f);
    EXPECT_EQ(outputs[0][1], 1.0f);
    // Each value is (q - 128) * 0.025: 129 gives 0.025, 127 gives -0.025, 0 gives -3.2 and 255
    // gives 127 * 0.025 = 3.175.
    const float expected[5] = {0.0f, 0.025f, -0.025f, -3.2f, 3.175f};
    for (int i = 0; i < 5; ++i) {
        EXPECT_FLOAT_EQ(outputs[1][i], expected[i]) << i;
    }
    EXPECT_FLOAT_EQ(outputs[1][5], -3.2f);  // a zero byte is the bottom of the range
    // Float outputs ignore the 8-bit mapping.
    float widened[1] = {};
    const float one = 1.5f;
    // The scale and zero point are passed on purpose with type 0; had they been applied, 1.5 would
    // not come back unchanged.
    ASSERT_TRUE(ovra::ModelService::WidenOutput(&one, 0, 1, widened, 0.025f, 128));
    EXPECT_EQ(widened[0], 1.5f);
}

// What a model declares is checked when it loads: an input whose batch or size differs from the
// registered one (every run would fail), or an 8-bit mapping that is no mapping, refuses the model.
TEST_F(ModelServiceTest, DeclarationsThatDisagreeAreRefusedAtLoad) {
    // Sets the sides only, leaving scale and zero point at their defaults, so a case tests one
    // rule at a time.
    auto shape = [](uint32_t n, uint32_t c, uint32_t h, uint32_t w) {
        ovra::AITensorDeclaration d;
        d.n = n;
        d.c = c;
        d.h = h;
        d.w = w;
        return d;
    };
    auto mapping = [](float scale, int32_t zero) {
        ovra::AITensorDeclaration d;
        d.scale = scale;
        d.zeroPoint = zero;
        return d;
    };
    struct Case {
        ovra::AIModelDeclaration declaration;
        std::string message;  // empty: accepted
    };
    // Batch, height and width must match the registered input, but the channel count may differ.
    // More declared inputs than registered ones are refused, while an empty list passes. A scale
    // may be negative but not 0 or NaN, and a zero point must fit a byte: 255 passes, 256 and -1
    // do not.
    const Case cases[] = {
        {{{shape(1, 3, 4, 4)}, {}}, ""},
        {{{shape(1, 1, 4, 4)}, {}}, ""},  // the channel count names a colour format
        {{{shape(0, 0, 0, 0)}, {}}, ""},  // not declared
        {{{shape(1, 3, 8, 4)}, {}}, "MS_TEST input 0 is 1x3x8x4 in the model file, registered 1x3x4x4!"},
        {{{shape(2, 3, 4, 4)}, {}}, "MS_TEST input 0 is 2x3x4x4 in the model file, registered 1x3x4x4!"},
        {{{shape(1, 3, 4, 5)}, {}}, "MS_TEST input 0 is 1x3x4x5 in the model file, registered 1x3x4x4!"},
        {{{shape(1, 3, 4, 4), shape(1, 3, 4, 4)}, {}}, "MS_TEST model file declares 2 inputs, 1 are registered!"},
        {{{}, {mapping(0.5f, 10), mapping(-0.1f, 255)}}, ""},
        {{{}, {mapping(0.0f, 0)}}, "MS_TEST output 0 declares scale 0 and zero point 0!"},
        {{{}, {mapping(1.0f, 0), mapping(std::nanf(""), 0)}}, "MS_TEST output 1 declares scale nan and zero point 0!"},
        {{{}, {mapping(1.0f, 256)}}, "MS_TEST output 0 declares scale 1 and zero point 256!"},
        {{{}, {mapping(1.0f, -1)}}, "MS_TEST output 0 declares scale 1 and zero point -1!"},
    };
    for (const Case& c : cases) {
        ovra::ProgrammableModel model;
        model.declaration = c.declaration;
        ovra::BindProgrammableModel("MS_TEST", model);
        LogCapture capture;
        auto service = ModelServiceFactory::CreateModelService("/m/ms_test.omc", "MS_TEST", MakeOptions(0, 1, 4));
        if (c.message.empty()) {
            EXPECT_NE(service, nullptr) << capture.Messages(3).size();
            EXPECT_TRUE(capture.Messages(3).empty());
        } else {
            EXPECT_EQ(service, nullptr) << c.message;
            // A refused declaration gives its own line and then the factory's, without the "init
            // modelManager failed!" line that a failed load gives.
            EXPECT_EQ(capture.Messages(3), (std::vector<std::string>{c.message, "Init ModelService failed!"}));
        }
    }
}

// An output the model marks absent throughout is handed on as it is; an output with no finite
// value that is not all absent still fails the run.
TEST_F(ModelServiceTest, AnOutputMarkedAbsentIsNoFailedRun) {
    struct Case {
        float second;      // output 1's values after the first
        int32_t expected;  // the run's status
    };
    // In the second case one absent value stands before 19 NaNs. The run fails, so an absent value
    // does not count as finite, and only an output that is absent throughout is let through. In
    // the third case the finite 0.25 values are enough beside a single absent one.
    const Case cases[] = {{ovra::AIAbsentValue(), 0}, {std::nanf(""), 1}, {0.25f, 0}};
    for (const Case& c : cases) {
        ovra::ProgrammableModel model;
        model.onRun = [c](const ovra::ProgrammableModelCall& call) {
            FillOutput(call.outputs[0], 0, 0.5f);
            auto view = ovra::ViewTensor(call.outputs[1]);
            auto* values = static_cast<float*>(view.data);
            values[0] = ovra::AIAbsentValue();
            // Starts at 1 because element 0 is always absent; view.size is in bytes, so dividing
            // by 4 gives the 20 float elements.
            for (uint32_t i = 1; i < view.size / 4; ++i) {
                values[i] = c.second;
            }
            return 0;
        };
        ovra::BindProgrammableModel("MS_TEST", model);
        auto service = ModelServiceFactory::CreateModelService("/m/ms_test.omc", "MS_TEST", MakeOptions(0, 1, 0));
        ASSERT_NE(service, nullptr);
        std::vector<std::shared_ptr<ovra::IAITensor>> inputs;
        std::vector<float*> outputs;
        LogCapture capture;
        EXPECT_EQ(service->Process(inputs, outputs), c.expected) << c.second;
        if (c.expected == 0) {
            ASSERT_EQ(outputs.size(), 2u);
            EXPECT_TRUE(ovra::AIIsAbsentValue(outputs[1][0]));
            EXPECT_TRUE(capture.Messages(3).empty());
        } else {
            EXPECT_EQ(capture.Messages(3), std::vector<std::string>{"MS_TEST output 1 holds no finite value!"});
        }
    }
}

TEST_F(ModelServiceTest, InjectedLoadFailureAfterAnEarlierSuccess) {
    ovra::BindProgrammableModel("MS_TEST", {});
    // Faults are set before the first creation, yet that one must succeed. The two creations are
    // identical calls, so only the injected fault can explain the different result.
    ovra::SetProgrammableFaults({3, 1, ovra::ProgrammableFaultBit(ovra::ProgrammableFault::kLoadFailure)});
    EXPECT_NE(ModelServiceFactory::CreateModelService("/m/ms_test.omc", "MS_TEST", MakeOptions(0, 1, 0)), nullptr);
    LogCapture capture;
    EXPECT_EQ(ModelServiceFactory::CreateModelService("/m/ms_test.omc", "MS_TEST", MakeOptions(0, 1, 0)), nullptr);
    EXPECT_EQ(ovra::LastProgrammableFault(), ovra::ProgrammableFault::kLoadFailure);
    // The lines come from the inside out: the backend, then the service, then the factory.
    EXPECT_EQ(capture.Messages(3),
              (std::vector<std::string>{"backend programmable failed to load model MS_TEST",
                                        "init modelManager failed!", "Init ModelService failed!"}));
    // Faults are set through free functions and not as part of a bound model, and TearDown calls
    // only ClearProgrammableModels, so the test switches them off itself.
    ovra::ClearProgrammableFaults();
}

TEST(CreateTensor, FillsEveryByteOfTheShape) {
    std::shared_ptr<ovra::IAITensor> tensor;
    ovra::TensorDimension dim{2, 3, 5, 7, ovra::TK_DATA_FLOAT16, 0, ""};
    // The fill value is a byte pattern, not an element value: each byte of a 16-bit element
    // becomes 0xAB.
    ASSERT_EQ(ovra::FaceAICommonUtils::CreateTensor(dim, tensor, 0xAB), 0);
    auto view = ovra::ViewTensor(tensor);
    // 2 * 3 * 5 * 7 is 210 elements, at 2 bytes each 420 bytes. Four different sides make a
    // dropped or repeated side show in the size.
    ASSERT_EQ(view.size, 2u * 3 * 5 * 7 * 2);
    const auto* bytes = static_cast<const unsigned char*>(view.data);
    for (uint32_t i = 0; i < view.size; ++i) {
        ASSERT_EQ(bytes[i], 0xAB);
    }
}

TEST(CreateTensor, BadShapesAreRefusedWithTheirMessage) {
    // The shapes are filled field by field: gcc 12 at -O3 warns (maybe-uninitialized) on a table of
    // aggregates that brace-initialise TensorDimension's string member.
    struct Case {
        uint32_t n, c, h, w;
        int32_t dataType;
        const char* message;
    };
    // The first two cases have good sides and an unknown type; the others have a valid type and
    // bad sides. A zero side is refused rather than giving an empty tensor. For the last shape
    // even a 64-bit product wraps to a plausible 4 bytes, so the overflow has to be noticed during
    // the multiplication, not from the result.
    const Case cases[] = {
        {1, 1, 1, 1, 7, "query data type size failed, dataType = 7!"},
        {1, 1, 1, 1, -1, "query data type size failed, dataType = -1!"},
        {0, 3, 4, 4, 0, "invalid tensor size, n = 0, c = 3, h = 4, w = 4, dataType = 0!"},
        // 65536 x 65536 x 4 bytes wraps to 0 in 32 bits; 1 x 3 x 37000 x 37000 x 4 wraps to a short size.
        {1, 1, 65536, 65536, 0, "invalid tensor size, n = 1, c = 1, h = 65536, w = 65536, dataType = 0!"},
        {1, 3, 37000, 37000, 0, "invalid tensor size, n = 1, c = 3, h = 37000, w = 37000, dataType = 0!"},
        // The product of these sides and 4 bytes is 4 modulo 2^64.
        {27905, 8681, 49477, 384773, 0,
         "invalid tensor size, n = 27905, c = 8681, h = 49477, w = 384773, dataType = 0!"},
    };
    for (const Case& c : cases) {
        ovra::TensorDimension dim;
        dim.n = c.n;
        dim.c = c.c;
        dim.h = c.h;
        dim.w = c.w;
        dim.dataType = c.dataType;
        LogCapture capture;
        std::shared_ptr<ovra::IAITensor> tensor;
        EXPECT_EQ(ovra::FaceAICommonUtils::CreateTensor(dim, tensor, 0), 1);
        // Comparing the whole list also shows that each bad shape is reported once, with no second
        // line from a later step.
        EXPECT_EQ(capture.Messages(3), std::vector<std::string>{c.message});
    }
}

}  // namespace
