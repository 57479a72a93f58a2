// Decodes arbitrary bytes as PR_RTF_COMPRESSED; whatever decodes must survive a round trip
// through both encoders, so the fuzzer also checks the compressor against the decoder.
#include "pst/rtf/lzfu.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto decoded = rtf::decompress({data, size});
    if (!decoded)
        return 0;
    for (const auto& encoded : {rtf::compress(decoded->rtf), rtf::encodeUncompressed(decoded->rtf)}) {
        auto again = rtf::decompress(encoded);
        if (!again || again->rtf != decoded->rtf || !again->warnings.empty())
            std::abort();
    }
    return 0;
}
