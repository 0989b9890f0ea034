// Model container manifest text, parsed as if it were the manifest of a fixed container folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/model_container/model_container_internal.h"
#include "tests/fuzz/fuzz_container_fixture.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarvik_fuzz::QuietLogs();
    (void)tarvik_fuzz::Container();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ovra::ModelContainer container;
    std::string error;
    if (ovra::ParseModelContainerText(text, tarvik_fuzz::Container().folder, container, error)) {
        tarvik_fuzz::CheckAccepted(container);
    } else {
        TARVIK_FUZZ_CHECK(!error.empty(), "refused without a reason");
    }
    return 0;
}
