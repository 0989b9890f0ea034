// A model container manifest file: the backend's "is this a container" test, the file parser, and
// the float reader of reference files, all over the same bytes on disk.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/model_container/model_container_internal.h"
#include "tests/fuzz/fuzz_container_fixture.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarvik_fuzz::QuietLogs();
    (void)tarvik_fuzz::Container();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = tarvik_fuzz::Container().folder + "manifest.omc";
    tarvik_fuzz::WriteFile(path, std::string(reinterpret_cast<const char*>(data), size));

    // The backend's quick test reads only the first bytes: a manifest that starts with a blank or a
    // comment parses but is not taken for a container, which is not a fault.
    const bool looks = ovra::LooksLikeModelContainer(path);
    ovra::ModelContainer container;
    std::string error;
    const bool parsed = ovra::ParseModelContainer(path, container, error);
    TARVIK_FUZZ_NOTE("looks like a container: %d, parsed: %d", looks, parsed);
    if (parsed) {
        TARVIK_FUZZ_CHECK(container.folder == tarvik_fuzz::Container().folder, "folder \"%s\"",
                          container.folder.c_str());
        tarvik_fuzz::CheckAccepted(container);
    } else {
        TARVIK_FUZZ_CHECK(!error.empty(), "refused without a reason");
    }

    std::vector<float> values;
    if (ovra::ReadFloatFile(path, values, error)) {
        TARVIK_FUZZ_CHECK(size % 4 == 0 && values.size() == size / 4, "%zu values from %zu bytes", values.size(), size);
    } else {
        TARVIK_FUZZ_CHECK(size % 4 != 0, "a whole number of floats was refused: %s", error.c_str());
    }
    return 0;
}
