// Opens the input as a PST/OST and reads everything in it: folders, messages, recipients,
// attachment bytes, embedded messages. Any crash, hang or runaway allocation is a finding.
#include "pst/store.h"
#include "tests/pst/walk.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto store = pst::Store::openMemory(std::span<const uint8_t>(data, size));
    if (!store)
        return 0;
    (void)pst::testing::readEverything(**store, 1000);
    return 0;
}
