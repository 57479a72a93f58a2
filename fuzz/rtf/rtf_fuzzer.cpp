// Decodes arbitrary bytes as PR_RTF_COMPRESSED; whatever decodes must survive a round trip
// through both encoders, so the fuzzer also checks the compressor against the decoder. The
// bytes, raw and decoded, also go through the RTF body interpreter.
#include "eml/rtfbody.h"
#include "pst/rtf/lzfu.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    eml::interpretRtf(std::string_view(reinterpret_cast<const char*>(data), size));
    auto decoded = rtf::decompress({data, size});
    if (!decoded)
        return 0;
    eml::interpretRtf(
        std::string_view(reinterpret_cast<const char*>(decoded->rtf.data()), decoded->rtf.size()));
    for (const auto& encoded : {rtf::compress(decoded->rtf), rtf::encodeUncompressed(decoded->rtf)}) {
        auto again = rtf::decompress(encoded);
        if (!again || again->rtf != decoded->rtf || !again->warnings.empty())
            std::abort();
    }
    return 0;
}
