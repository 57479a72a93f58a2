/*
 * Turns C++ values into the little-endian bytes of a property and back, and keeps such properties
 * in a bag. The factories encode into a byte string that stays in place while small; the typed
 * readers check type and size before decoding and give an empty result when either does not fit.
 * The bag's typed getters find a value by id and pass it to those readers. Its tagged values must
 * stay sorted by id with one entry per id, because each lookup, insertion and removal depends on a
 * binary search. Text is converted between UTF-8 and UTF-16LE, with U+FFFD in place of ill-formed
 * input.
 */
#include "pst/props.h"

#include "pst/bytes.h"
#include "pst/cursor.h"
#include "pst/error.h"
#include "pst/message.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace pst {
namespace {

template <class T> Bytes leBytes(T v) {
    Bytes out(sizeof(T));
    std::memcpy(out.data(), &v, sizeof(T)); // the project builds for little-endian hosts only
    return out;
}

// The size must match exactly: three bytes or five give nothing for a 4-byte type, rather than a
// padded or cut number. The integer read is chosen by width alone and its bits reinterpreted, so a
// float comes through u32 and a double through u64.
template <class T> std::optional<T> leRead(std::span<const uint8_t> b) {
    if (b.size() != sizeof(T)) {
        return std::nullopt;
    }
    Cursor c(b);
    if constexpr (sizeof(T) == 2)
        return std::bit_cast<T>(c.u16());
    else if constexpr (sizeof(T) == 4)
        return std::bit_cast<T>(c.u32());
    else
        return std::bit_cast<T>(c.u64());
}

class MemoryStream final : public ByteStream {
public:
    explicit MemoryStream(Bytes b) : bytes_(std::move(b)) {}
    Result<size_t> read(std::span<uint8_t> out) override {
        // pos_ grows only by n, which is capped here, so it never passes the size and the
        // subtraction cannot wrap. At the end n is 0, and so is the result of each later read.
        size_t n = std::min(out.size(), bytes_.size() - pos_);
        if (n == 0) {
            return n; // an empty value has no buffer; memcpy may not see its null pointer
        }
        std::memcpy(out.data(), bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    uint64_t size() const override { return bytes_.size(); }

private:
    Bytes bytes_;
    size_t pos_ = 0;
};

// The first entry of a bag's sorted ids at or after `id`.
template <class Entries> auto firstNotBefore(Entries& entries, uint16_t id) {
    // The container must be sorted by id. Being a template lets const and mutable bags share the
    // search and get the matching iterator kind.
    return std::lower_bound(entries.begin(), entries.end(), id,
                            [](const auto& entry, uint16_t key) { return entry.first < key; });
}

} // namespace

static_assert(std::endian::native == std::endian::little, "little-endian hosts only");

std::string Error::describe() const {
    std::string s = message;
    // Zero stands for "not known" in all three fields, so a real offset of 0 is not printed.
    if (nid != 0)
        s += " (node " + hex(nid) + ")";
    if (bid != 0)
        s += " (block " + hex(bid) + ")";
    if (offset != 0)
        s += " (offset " + hex(offset) + ")";
    return s;
}

std::unique_ptr<ByteStream> memoryStream(Bytes bytes) {
    return std::make_unique<MemoryStream>(std::move(bytes));
}

size_t fixedSize(uint16_t type) {
    // With the multi-value flag masked off, a multi-valued type gives the size of one element:
    // PT_LONG with the flag still gives 4.
    switch (type & ~MV_FLAG) {
    case PT_SHORT:
        return 2;
    case PT_LONG:
    case PT_FLOAT:
    case PT_ERROR:
        return 4;
    case PT_BOOLEAN:
        return 1; // stored in 4 bytes in a property context, 1 in a table row
    case PT_DOUBLE:
    case PT_CURRENCY:
    case PT_APPTIME:
    case PT_I8:
    case PT_SYSTIME:
        return 8;
    case PT_CLSID:
        return 16;
    default:
        return 0;
    }
}

Guid Guid::fromString(std::string_view t) {
    // Data1 (4 bytes), Data2, Data3 (2 each) little-endian; Data4 (8 bytes) in text order.
    Guid g;
    // Starts zeroed, so a text with fewer than 16 byte pairs leaves zeros in the remaining places.
    std::array<uint8_t, 16> raw{};
    size_t n = 0;
    for (size_t i = 0; i + 1 < t.size() + 1 && n < 16; ++i) {
        // Dashes and braces are skipped wherever they stand between pairs, so the braced and the
        // bare form parse alike.
        if (t[i] == '-' || t[i] == '{' || t[i] == '}')
            continue;
        if (i + 1 >= t.size())
            break;
        int hi = hexDigit(t[i]), lo = hexDigit(t[i + 1]);
        if (hi < 0 || lo < 0)
            return Guid{};
        raw[n++] = uint8_t(hi * 16 + lo);
        ++i;
    }
    // raw is in text order, and the table reverses the first three fields: "00020329" is read as
    // 00 02 03 29 and stored as 29 03 02 00. The permutation is its own inverse, which is why
    // toString() uses the same table; change both together.
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i)
        g.bytes[size_t(i)] = raw[size_t(order[i])];
    return g;
}

std::string Guid::toString() const {
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string s;
    static const char* hex = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            s += '-';
        uint8_t b = bytes[size_t(order[i])];
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

// These are set by a run-time call during static initialization, so a static initializer in
// another source file may run before them and see zeros.
const Guid PS_MAPI = Guid::fromString("00020328-0000-0000-C000-000000000046");
const Guid PS_PUBLIC_STRINGS = Guid::fromString("00020329-0000-0000-C000-000000000046");
const Guid PS_INTERNET_HEADERS = Guid::fromString("00020386-0000-0000-C000-000000000046");
const Guid PSETID_Common = Guid::fromString("00062008-0000-0000-C000-000000000046");
const Guid PSETID_Address = Guid::fromString("00062004-0000-0000-C000-000000000046");
const Guid PSETID_Appointment = Guid::fromString("00062002-0000-0000-C000-000000000046");
const Guid PSETID_Meeting = Guid::fromString("6ED8DA90-450B-101B-98DA-00AA003F1305");
const Guid PSETID_Task = Guid::fromString("00062003-0000-0000-C000-000000000046");
const Guid PSETID_Note = Guid::fromString("0006200E-0000-0000-C000-000000000046");
const Guid PSETID_Log = Guid::fromString("0006200A-0000-0000-C000-000000000046");

void ValueBytes::assign(const uint8_t* bytes, size_t n) {
    // Capacity never falls below kInline, so a short value needs no allocation. It does not shrink
    // here either: a value that went to the heap stays there when a shorter one is assigned.
    if (n > capacity_) {
        // The source may lie in this value's own bytes: copied before the old block goes.
        auto* fresh = new uint8_t[n];
        if (n != 0)
            std::memcpy(fresh, bytes, n);
        // release() must come before heap_ is overwritten, since it frees through that pointer,
        // and before capacity_ is set, since it resets it. Allocating first also means that a
        // throwing new leaves the old value whole.
        release();
        heap_ = fresh;
        capacity_ = n;
    } else if (n != 0) {
        // memmove, because the source may overlap this value's own bytes.
        std::memmove(data(), bytes, n);
    }
    size_ = n;
}

// After growth the bytes are uninitialized, so reading one before writing it is undefined. The
// span is good only until the storage is replaced or the value goes.
std::span<uint8_t> ValueBytes::overwrite(size_t n) {
    if (n > capacity_) {
        auto* fresh = new uint8_t[n];
        release();
        heap_ = fresh;
        capacity_ = n;
    }
    size_ = n;
    return {data(), n};
}

bool operator==(const ValueBytes& a, const ValueBytes& b) noexcept {
    // Only length and content count, not where the bytes live: a heap value cut down by truncate()
    // can equal one held in place.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

PropValue PropValue::i16(int16_t v) {
    return {PT_SHORT, leBytes(v), {}};
}
PropValue PropValue::i32(int32_t v) {
    return {PT_LONG, leBytes(v), {}};
}
PropValue PropValue::i64(int64_t v) {
    return {PT_I8, leBytes(v), {}};
}
PropValue PropValue::boolean(bool v) {
    // Stored as one byte. Equality compares raw bytes, so this differs from the same truth value
    // held in four.
    return {PT_BOOLEAN, Bytes{uint8_t(v ? 1 : 0)}, {}};
}
PropValue PropValue::dbl(double v) {
    return {PT_DOUBLE, leBytes(v), {}};
}
PropValue PropValue::systime(uint64_t ft) {
    return {PT_SYSTIME, leBytes(ft), {}};
}
PropValue PropValue::unicode(std::string_view utf8) {
    return {PT_UNICODE, utf8ToUtf16le(utf8), {}};
}
PropValue PropValue::string8(std::string_view b) {
    return {PT_STRING8, Bytes(b.begin(), b.end()), {}};
}
PropValue PropValue::binary(std::span<const uint8_t> b) {
    return {PT_BINARY, Bytes(b.begin(), b.end()), {}};
}
PropValue PropValue::guid(const Guid& g) {
    return {PT_CLSID, Bytes(g.bytes.begin(), g.bytes.end()), {}};
}
PropValue PropValue::multi(uint16_t type, std::vector<Bytes> el) {
    // With the flag in the type, the single-value readers below match no case and return nothing;
    // the elements must be read from values.
    return {uint16_t(type | MV_FLAG), {}, std::move(el)};
}

std::optional<int64_t> PropValue::asInteger() const {
    // PT_SYSTIME is left to asFileTime(), as its ticks are unsigned, and PT_CURRENCY comes back as
    // the stored integer, unscaled.
    switch (type) {
    case PT_SHORT:
        return leRead<int16_t>(data);
    case PT_LONG:
    case PT_ERROR:
        return leRead<int32_t>(data);
    case PT_I8:
    case PT_CURRENCY:
        return leRead<int64_t>(data);
    case PT_BOOLEAN:
        if (data.empty() || data.size() > 4)
            return std::nullopt;
        return data[0] != 0 ? 1 : 0;
    default:
        return std::nullopt;
    }
}

std::optional<bool> PropValue::asBool() const {
    if (type != PT_BOOLEAN || data.empty() || data.size() > 4)
        return std::nullopt;
    for (uint8_t b : data)
        if (b != 0)
            return true;
    return false;
}

std::optional<double> PropValue::asDouble() const {
    if (type == PT_DOUBLE || type == PT_APPTIME)
        return leRead<double>(data);
    if (type == PT_FLOAT) {
        auto f = leRead<float>(data);
        // Widening a float to a double is exact, so no precision changes here.
        return f ? std::optional<double>(*f) : std::nullopt;
    }
    return std::nullopt;
}

std::optional<uint64_t> PropValue::asFileTime() const {
    if (type != PT_SYSTIME)
        return std::nullopt;
    return leRead<uint64_t>(data);
}

std::optional<std::string> PropValue::asUtf8() const {
    if (type != PT_UNICODE)
        return std::nullopt;
    return utf16leToUtf8(data);
}

std::optional<Guid> PropValue::asGuid() const {
    if (type != PT_CLSID || data.size() != 16)
        return std::nullopt;
    Guid g;
    std::memcpy(g.bytes.data(), data.data(), 16);
    return g;
}

Bytes utf8ToUtf16le(std::string_view s) {
    Bytes out;
    // Two output bytes per input byte always suffice: a four-byte sequence makes a four-byte pair,
    // and every other step writes two bytes for at least one read. The buffer therefore never
    // grows in the loop.
    out.reserve(s.size() * 2);
    auto put = [&](uint32_t u) {
        out.push_back(uint8_t(u & 0xFF));
        out.push_back(uint8_t(u >> 8));
    };
    size_t i = 0;
    while (i < s.size()) {
        auto c = uint8_t(s[i]);
        // The defaults cover a bad byte: one U+FFFD, then decoding resumes at the next byte. A
        // cut-off E2 82 thus gives two replacements.
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        // Checks the bound before reading, so a sequence cut short by the end of the text fails
        // the test instead of reading past it.
        auto cont = [&](size_t k) { return i + k < s.size() && (uint8_t(s[i + k]) & 0xC0) == 0x80; };
        if (c < 0x80) {
            cp = c;
        } else if (c >= 0xC2 && c < 0xE0 && cont(1)) {
            // Lead bytes C0 and C1 are excluded above because they could only encode ASCII in
            // overlong form. C3 A9 gives (3 << 6) | 0x29 = U+00E9.
            cp = ((c & 0x1Fu) << 6) | (uint8_t(s[i + 1]) & 0x3Fu);
            len = 2;
        } else if (c >= 0xE0 && c < 0xF0 && cont(1) && cont(2)) {
            cp = ((c & 0x0Fu) << 12) | ((uint8_t(s[i + 1]) & 0x3Fu) << 6) | (uint8_t(s[i + 2]) & 0x3Fu);
            len = 3;
            // Rejects overlong forms and encoded surrogates. len is already 3, so ED A0 80
            // (0xD800) becomes a single U+FFFD.
            if (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))
                cp = 0xFFFD;
        } else if (c >= 0xF0 && c < 0xF5 && cont(1) && cont(2) && cont(3)) {
            cp = ((c & 0x07u) << 18) | ((uint8_t(s[i + 1]) & 0x3Fu) << 12) |
                 ((uint8_t(s[i + 2]) & 0x3Fu) << 6) | (uint8_t(s[i + 3]) & 0x3Fu);
            len = 4;
            // F4 90 80 80 decodes to 0x110000, past the last code point, so the lead byte test
            // alone is not enough.
            if (cp < 0x10000 || cp > 0x10FFFF)
                cp = 0xFFFD;
        }
        i += len;
        if (cp >= 0x10000) {
            // The 20 bits left are split ten and ten: U+1F600 leaves 0xF600, which gives D83D and
            // DE00.
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

namespace {
// Writes one code point as UTF-8 at `o` and gives the end; a surrogate or a value past U+10FFFF
// becomes U+FFFD.
char* putUtf8(char* o, uint32_t u) {
    // Replacing first means the branches below see only valid code points. The caller must provide
    // room for four bytes, the longest form.
    if ((u >= 0xD800 && u < 0xE000) || u > 0x10FFFF)
        u = 0xFFFD;
    if (u < 0x80) {
        *o++ = char(u);
    } else if (u < 0x800) {
        *o++ = char(0xC0 | (u >> 6));
        *o++ = char(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
        *o++ = char(0xE0 | (u >> 12));
        *o++ = char(0x80 | ((u >> 6) & 0x3F));
        *o++ = char(0x80 | (u & 0x3F));
    } else {
        *o++ = char(0xF0 | (u >> 18));
        *o++ = char(0x80 | ((u >> 12) & 0x3F));
        *o++ = char(0x80 | ((u >> 6) & 0x3F));
        *o++ = char(0x80 | (u & 0x3F));
    }
    return o;
}
} // namespace

void appendUtf8(std::string& out, uint32_t u) {
    char bytes[4];
    out.append(bytes, size_t(putUtf8(bytes, u) - bytes));
}

std::string utf16leToUtf8(std::span<const uint8_t> b) {
    // An odd last byte is half a unit and is dropped.
    const size_t n = b.size() / 2;
    auto unit = [&](size_t k) { return uint32_t(Cursor(b, 2 * k).u16()); };
    // Units k to k + 3 as they are stored, when all four are there and ASCII. Most text is ASCII,
    // and one unit at a time was 2.8% of the instructions of a run over the realistic store.
    constexpr bool kLittle = std::endian::native == std::endian::little;
    // Covers bits 7 to 15 of each of the four units, so one test shows whether any is 0x80 or
    // more; 0x00E9 leaves 0x80 set.
    constexpr uint64_t kNotAsciiFour = 0xFF80FF80FF80FF80u;
    auto asciiFour = [&](size_t k, uint64_t& four) {
        Cursor c(b, 2 * k);
        four = c.u64();
        return c.ok() && (four & kNotAsciiFour) == 0; // fewer than four units left: not read
    };
    auto putFour = [](char* o, uint64_t four) {
        // On a little-endian host the first unit is in the lowest 16 bits, so the shifts go up in
        // text order and each cast keeps the unit's low byte.
        o[0] = char(four);
        o[1] = char(four >> 16);
        o[2] = char(four >> 32);
        o[3] = char(four >> 48);
    };
    // Written in place, not a character at a time: every string of a Unicode store comes through
    // here. Its ASCII start goes into a string of one byte a unit, so an all-ASCII text is never
    // copied again; the rest gets room for three bytes a unit, and a surrogate pair four for two.
    size_t k = 0;
    std::string out;
    out.resize_and_overwrite(n, [&](char* p, size_t) {
        if constexpr (kLittle) {
            // Whole groups only: ten units make two groups, and the last two are left to the loop
            // below.
            for (Cursor group : Cursor(b).records(n / 4, 8)) {
                const uint64_t four = group.u64();
                // k still points at the start of this group, so the ASCII units ahead of the first
                // wide one are picked up singly below.
                if ((four & kNotAsciiFour) != 0)
                    break;
                putFour(p + k, four);
                k += 4;
            }
        }
        for (uint32_t u; k < n && (u = unit(k)) < 0x80; ++k)
            p[k] = char(u);
        return k;
    });
    if (k == n)
        return out;
    // resize_and_overwrite keeps the k bytes already written. For units 'a', U+00E9, U+20AC, k is
    // 1 and the room is 7 bytes, of which 6 are used.
    out.resize_and_overwrite(k + 3 * (n - k), [&](char* p, size_t) {
        char* o = p + k;
        for (; k < n; ++k) {
            if constexpr (kLittle) {
                uint64_t four;
                for (; asciiFour(k, four); k += 4, o += 4)
                    putFour(o, four);
                // The group loop may consume the last unit, and reading unit n would go past the
                // end.
                if (k == n)
                    break;
            }
            uint32_t u = unit(k);
            if (u >= 0xD800 && u < 0xDC00 && k + 1 < n) {
                const uint32_t next = unit(k + 1);
                if (next >= 0xDC00 && next < 0xE000) {
                    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra step of
                    // k below passes the low half; a high half without one advances by a single
                    // unit, so its neighbour is decoded on its own.
                    u = 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00);
                    ++k;
                }
            }
            o = putUtf8(o, u); // a lone surrogate becomes U+FFFD there
        }
        return size_t(o - p);
    });
    // A long text of mostly one-byte characters would keep up to three times its room.
    if (out.size() > 4096 && out.size() < out.capacity() / 2)
        out.shrink_to_fit();
    return out;
}

void PropertyBag::set(uint32_t tag, PropValue value) {
    // A value without a type of its own, such as a default-constructed one, takes the tag's.
    if (value.type == PT_NULL)
        value.type = tagType(tag);
    const uint16_t id = tagId(tag);
    // Values mostly come in id order (a property context is sorted), so the end is checked first.
    if (tagged_.empty() || tagged_.back().first < id) {
        // Strictly smaller, so a repeated id goes to the search below and replaces the old value,
        // even one of another type. Adding a value may move the others, so pointers from find() do
        // not outlive it.
        tagged_.emplace_back(id, std::move(value));
        return;
    }
    auto it = firstNotBefore(tagged_, id);
    if (it != tagged_.end() && it->first == id)
        it->second = std::move(value);
    else
        tagged_.emplace(it, id, std::move(value));
}
void PropertyBag::setNamed(const NamedProp& name, PropValue value) {
    named_[name] = std::move(value);
}
void PropertyBag::erase(uint16_t id) {
    auto it = firstNotBefore(tagged_, id);
    if (it != tagged_.end() && it->first == id)
        tagged_.erase(it);
}

const PropValue* PropertyBag::find(uint16_t id) const {
    auto it = firstNotBefore(tagged_, id);
    // The pointer looks into the vector and is good only until the tagged values next change.
    return it != tagged_.end() && it->first == id ? &it->second : nullptr;
}
const PropValue* PropertyBag::findNamed(const NamedProp& name) const {
    auto it = named_.find(name);
    return it == named_.end() ? nullptr : &it->second;
}
std::optional<std::string> PropertyBag::string(uint16_t id) const {
    const PropValue* v = find(id);
    if (!v)
        return std::nullopt;
    if (v->type == PT_UNICODE)
        return utf16leToUtf8(v->data);
    if (v->type == PT_STRING8)
        return asString(v->data);
    return std::nullopt;
}
std::optional<int64_t> PropertyBag::integer(uint16_t id) const {
    const PropValue* v = find(id);
    return v ? v->asInteger() : std::nullopt;
}
std::optional<bool> PropertyBag::boolean(uint16_t id) const {
    const PropValue* v = find(id);
    return v ? v->asBool() : std::nullopt;
}
std::optional<uint64_t> PropertyBag::fileTime(uint16_t id) const {
    const PropValue* v = find(id);
    return v ? v->asFileTime() : std::nullopt;
}
const ValueBytes* PropertyBag::binary(uint16_t id) const {
    const PropValue* v = find(id);
    // Null means either absent or of another type; an empty binary value gives a non-null pointer
    // to zero bytes.
    return v && v->type == PT_BINARY ? &v->data : nullptr;
}

} // namespace pst
