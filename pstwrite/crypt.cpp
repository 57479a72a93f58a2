// The writer encodes with the reader's tables and CRC (pst/crypt.h): one copy of [MS-PST]'s
// mpbbCrypt. A wrong entry cannot cancel out unseen, because the corpus tests read real permute
// and cyclic files made by Outlook with the same tables.
#include "pst/crypt.h"
#include "pstwrite/ndb.h"

namespace pstwrite {

uint32_t pstCrc(std::span<const uint8_t> bytes) { return pst::crypt::crc(bytes); }

void encodeBlock(pst::Encryption method, uint64_t key, std::span<uint8_t> bytes) {
    switch (method) {
    case pst::Encryption::None:
        return;
    case pst::Encryption::Permute:
        pst::crypt::permuteEncode(bytes);
        return;
    case pst::Encryption::Cyclic:
        pst::crypt::cyclic(bytes, static_cast<uint32_t>(key));
        return;
    }
}

} // namespace pstwrite
