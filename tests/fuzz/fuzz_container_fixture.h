// A model container folder for the manifest targets: a network, reference files, a sub-folder and
// links that lead out of the folder, made once per process in a fresh temporary folder.
#ifndef TARVIK_TESTS_FUZZ_FUZZ_CONTAINER_FIXTURE_H
#define TARVIK_TESTS_FUZZ_FUZZ_CONTAINER_FIXTURE_H

#include <ftw.h>
#include <unistd.h>

#include <sys/stat.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/model_container/model_container_internal.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarvik_fuzz {

struct ContainerFolder {
    std::string folder;  // with a trailing '/', as the parser takes it
    std::string real;    // the folder's real path with a trailing '/'
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f != nullptr) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

inline std::string& ContainerRoot() {
    static std::string root;
    return root;
}

inline void RemoveContainerRoot() {
    if (!ContainerRoot().empty()) {
        nftw(
            ContainerRoot().c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
}

inline const ContainerFolder& Container() {
    static const ContainerFolder folder = [] {
        ContainerFolder c;
        const char* base = std::getenv("TMPDIR");
        std::string root = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tarvik_fuzz_XXXXXX";
        if (mkdtemp(&root[0]) == nullptr) {
            std::abort();
        }
        ContainerRoot() = root;
        std::atexit(RemoveContainerRoot);
        // Outside the container, beside it: what an escaping name would reach.
        WriteFile(root + "/secret.onnx", "outside");
        const std::string dir = root + "/container";
        mkdir(dir.c_str(), 0755);
        mkdir((dir + "/sub").c_str(), 0755);
        WriteFile(dir + "/face.onnx", "network");
        WriteFile(dir + "/ref_in.bin", std::string(16, '\0'));
        WriteFile(dir + "/ref_out.bin", std::string(8, '\x3f'));
        WriteFile(dir + "/sub/inner.onnx", "inner");
        (void)symlink("../secret.onnx", (dir + "/up.onnx").c_str());
        (void)symlink("/etc/hostname", (dir + "/abs.onnx").c_str());
        (void)symlink(root.c_str(), (dir + "/root").c_str());
        (void)symlink("face.onnx", (dir + "/alias.onnx").c_str());
        (void)symlink("missing.onnx", (dir + "/dangling.onnx").c_str());
        c.folder = dir + "/";
        char real[PATH_MAX];
        if (realpath(dir.c_str(), real) == nullptr) {
            std::abort();
        }
        c.real = std::string(real) + "/";
        return c;
    }();
    return folder;
}

// What every accepted manifest must hold: the files it names lie inside its folder, its shape and
// its lists are in range and its post-stage names fetched outputs.
inline void CheckAccepted(const ovra::ModelContainer& c) {
    const std::string& inside = Container().real;
    const auto checkPath = [&](const std::string& path, bool required) {
        if (path.empty()) {
            TARVIK_FUZZ_CHECK(!required, "a required file is missing");
            return;
        }
        TARVIK_FUZZ_CHECK(path.compare(0, inside.size(), inside) == 0 && path.size() > inside.size(),
                          "\"%s\" is outside \"%s\"", path.c_str(), inside.c_str());
        char real[PATH_MAX];
        TARVIK_FUZZ_CHECK(realpath(path.c_str(), real) != nullptr && std::string(real) == path,
                          "\"%s\" is not a resolved existing path", path.c_str());
    };
    checkPath(c.networkPath, true);
    checkPath(c.referenceInputPath, false);
    checkPath(c.referenceOutputPath, false);
    TARVIK_FUZZ_CHECK(c.referenceInputPath.empty() == c.referenceOutputPath.empty(), "reference files go together");
    TARVIK_FUZZ_CHECK(c.backend == "onnx", "backend \"%s\"", c.backend.c_str());
    TARVIK_FUZZ_CHECK(c.n >= 1 && c.n <= 5 && c.c >= 1 && c.c <= 4 && c.h >= 1 && c.w >= 1, "shape %ux%ux%ux%u", c.n,
                      c.c, c.h, c.w);
    TARVIK_FUZZ_CHECK(!c.outputs.empty(), "no output");
    for (const ovra::ContainerOutput& o : c.outputs) {
        std::string seen(o.perm.size(), '\0');
        for (int axis : o.perm) {
            TARVIK_FUZZ_CHECK(axis >= 0 && static_cast<size_t>(axis) < o.perm.size() && seen[axis] == '\0',
                              "perm of \"%s\" is not a permutation", o.name.c_str());
            seen[axis] = 1;
        }
    }
    if (c.hasPostStage) {
        TARVIK_FUZZ_CHECK(ovra::DetectionOutputAnchorCount(c.post) > 0, "post-stage without anchors");
        TARVIK_FUZZ_CHECK(c.post.inputSize > 0.0f && std::isfinite(c.post.inputSize), "post input size");
        TARVIK_FUZZ_CHECK(!c.post.scoreInputs.empty() && !c.post.boxInputs.empty(), "post inputs");
        for (uint32_t i : c.post.scoreInputs) {
            TARVIK_FUZZ_CHECK(i < c.outputs.size(), "score input %u of %zu outputs", i, c.outputs.size());
        }
        for (uint32_t i : c.post.boxInputs) {
            TARVIK_FUZZ_CHECK(i < c.outputs.size(), "box input %u of %zu outputs", i, c.outputs.size());
        }
    }
}

}  // namespace tarvik_fuzz

#endif
