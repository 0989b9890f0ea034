// A model folder of the test's own: the registry's model directories point at it while the test
// runs and at the device folders again afterwards; the files the test writes are removed.
#ifndef TARVIK_TESTS_SUPPORT_MODEL_FOLDER_FIXTURE_H
#define TARVIK_TESTS_SUPPORT_MODEL_FOLDER_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/tarvik/tarvik_register/face_engine_mgr.h"
#include "platform/ai_framework/programmable_backend.h"

namespace tarvik_test {

class ModelFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvik_factory_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        saved_ = ovra::FaceEngineMgr::GetInstance().GetModelDirs();
        ASSERT_EQ(ovra::FaceEngineMgr::GetInstance().SetModelDirs(dir_, dir_), 0);
    }
    void TearDown() override {
        ovra::ClearProgrammableModels();
        ovra::FaceEngineMgr::GetInstance().SetModelDirs(saved_[0], saved_[1]);
        for (const std::string& f : files_) {
            unlink(f.c_str());
        }
        rmdir(dir_.c_str());
    }
    void WriteModel(const std::string& file) {
        files_.push_back(dir_ + "/" + file);
        std::ofstream(files_.back()) << "model";
    }
    std::string dir_;
    std::vector<std::string> saved_;
    std::vector<std::string> files_;
};

}  // namespace tarvik_test

#endif
