#pragma once
// The property model shared by the reader, the writer and the EML writer: a property is a tag
// (16-bit id, 16-bit type) and a value kept as the bytes the file stores, so round trips are
// exact and no type is lost to a C++ type that cannot tell Int64 from Currency.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pst {

using Bytes = std::vector<uint8_t>;

enum PropType : uint16_t {
    PT_UNSPECIFIED = 0x0000,
    PT_NULL = 0x0001,
    PT_SHORT = 0x0002,
    PT_LONG = 0x0003,
    PT_FLOAT = 0x0004,
    PT_DOUBLE = 0x0005,
    PT_CURRENCY = 0x0006,
    PT_APPTIME = 0x0007,
    PT_ERROR = 0x000A,
    PT_BOOLEAN = 0x000B,
    PT_OBJECT = 0x000D,
    PT_I8 = 0x0014,
    PT_STRING8 = 0x001E,
    PT_UNICODE = 0x001F,
    PT_SYSTIME = 0x0040,
    PT_CLSID = 0x0048,
    PT_SVREID = 0x00FB,
    PT_SRESTRICT = 0x00FD,
    PT_ACTIONS = 0x00FE,
    PT_BINARY = 0x0102,
    MV_FLAG = 0x1000,
};

constexpr uint32_t makeTag(uint16_t id, uint16_t type) {
    return (uint32_t(id) << 16) | type;
}
constexpr uint16_t tagId(uint32_t tag) {
    return uint16_t(tag >> 16);
}
constexpr uint16_t tagType(uint32_t tag) {
    return uint16_t(tag & 0xFFFF);
}
constexpr bool isMultiValued(uint16_t type) {
    return (type & MV_FLAG) != 0;
}
// Size in bytes of a fixed-size type's value, 0 for variable-size types.
size_t fixedSize(uint16_t type);

struct Guid {
    std::array<uint8_t, 16> bytes{}; // as stored: Data1..Data3 little-endian, Data4 as is
    auto operator<=>(const Guid&) const = default;
    static Guid fromString(std::string_view text); // "00020329-0000-0000-C000-000000000046"
    std::string toString() const;
};

// Property sets of named properties the rest of the code needs.
extern const Guid PS_MAPI;
extern const Guid PS_PUBLIC_STRINGS;
extern const Guid PS_INTERNET_HEADERS;
extern const Guid PSETID_Common;
extern const Guid PSETID_Address;
extern const Guid PSETID_Appointment;
extern const Guid PSETID_Meeting;
extern const Guid PSETID_Task;
extern const Guid PSETID_Note;
extern const Guid PSETID_Log;

// A named property's identity: a property set and either a numeric id (LID) or a string name.
struct NamedProp {
    Guid guid;
    std::variant<uint32_t, std::u16string> key;
    auto operator<=>(const NamedProp&) const = default;
};

// The bytes of one value, kept in place up to kInline bytes (every fixed-size type, and short
// strings such as an address type) and on the heap beyond. An item has tens of values and a
// recipient row a handful, most of them this small, and one heap block per value was the
// reader's largest share of allocation. Owns its bytes like a std::vector, so values stay safe
// to copy, move and keep.
class ValueBytes {
public:
    static constexpr size_t kInline = 24;
    using value_type = uint8_t;
    using iterator = uint8_t*;
    using const_iterator = const uint8_t*;

    ValueBytes() noexcept {}
    ValueBytes(std::span<const uint8_t> bytes) { assign(bytes.data(), bytes.size()); }
    ValueBytes(const Bytes& bytes) : ValueBytes(std::span<const uint8_t>(bytes)) {}
    ValueBytes(std::initializer_list<uint8_t> bytes) { assign(bytes.begin(), bytes.size()); }
    template <std::contiguous_iterator It>
    ValueBytes(It first, It last) {
        assign(first, last);
    }
    ValueBytes(const ValueBytes& o) { assign(o.data(), o.size()); }
    ValueBytes(ValueBytes&& o) noexcept { take(o); }
    ValueBytes& operator=(const ValueBytes& o) {
        if (this != &o)
            assign(o.data(), o.size());
        return *this;
    }
    ValueBytes& operator=(ValueBytes&& o) noexcept {
        if (this != &o) {
            release();
            take(o);
        }
        return *this;
    }
    ~ValueBytes() { release(); }

    const uint8_t* data() const noexcept { return onHeap() ? heap_ : inline_; }
    uint8_t* data() noexcept { return onHeap() ? heap_ : inline_; }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const uint8_t* begin() const noexcept { return data(); }
    const uint8_t* end() const noexcept { return data() + size_; }
    uint8_t* begin() noexcept { return data(); }
    uint8_t* end() noexcept { return data() + size_; }
    uint8_t operator[](size_t i) const noexcept { return data()[i]; }
    uint8_t& operator[](size_t i) noexcept { return data()[i]; }
    operator std::span<const uint8_t>() const noexcept { return {data(), size_}; }

    void assign(const uint8_t* bytes, size_t n);
    // Makes the value n bytes long and gives them to be written, every one: what they held
    // before is not kept.
    std::span<uint8_t> overwrite(size_t n);
    // Keeps the first n bytes (n no more than the size).
    void truncate(size_t n) noexcept { size_ = std::min(size_, n); }
    template <std::contiguous_iterator It>
    void assign(It first, It last) {
        assign(reinterpret_cast<const uint8_t*>(std::to_address(first)), size_t(last - first));
    }

    friend bool operator==(const ValueBytes& a, const ValueBytes& b) noexcept;

private:
    bool onHeap() const noexcept { return capacity_ > kInline; }
    // Inline, as every move of a property value passes through them.
    void release() noexcept {
        if (onHeap())
            delete[] heap_;
        capacity_ = kInline;
        size_ = 0;
    }
    // The storage is copied whole, whether it holds the bytes or the pointer to them: a fixed
    // copy of a few words, where copying only the bytes in use called memcpy for each move.
    void take(ValueBytes& o) noexcept {
        size_ = o.size_;
        capacity_ = o.capacity_;
        std::memcpy(static_cast<void*>(inline_), static_cast<const void*>(o.inline_), kInline);
        o.capacity_ = kInline;
        o.size_ = 0;
    }

    union {
        uint8_t inline_[kInline];
        uint8_t* heap_;
    };
    size_t size_ = 0;
    size_t capacity_ = kInline;
};

// One value. Single-valued: `data` holds the bytes as stored (fixed types little-endian,
// PT_STRING8 as the 8-bit bytes in the item's code page without terminator, PT_UNICODE as
// UTF-16LE without terminator, PT_BINARY/PT_CLSID/PT_SVREID as is). Multi-valued: `values`
// holds one such byte string per element and `data` is unused.
struct PropValue {
    uint16_t type = PT_NULL;
    ValueBytes data;
    std::vector<Bytes> values;

    static PropValue i16(int16_t v);
    static PropValue i32(int32_t v);
    static PropValue i64(int64_t v);
    static PropValue boolean(bool v);
    static PropValue dbl(double v);
    static PropValue systime(uint64_t filetime); // 100 ns ticks since 1601-01-01 UTC
    static PropValue unicode(std::string_view utf8);
    static PropValue string8(std::string_view bytes);
    static PropValue binary(std::span<const uint8_t> bytes);
    static PropValue guid(const Guid& g);
    static PropValue multi(uint16_t type, std::vector<Bytes> elements); // type without MV_FLAG

    // Typed reads; empty when the value's type does not fit or its size is wrong.
    std::optional<int64_t> asInteger() const; // PT_SHORT, PT_LONG, PT_I8, PT_BOOLEAN, PT_ERROR
    std::optional<bool> asBool() const;
    std::optional<double> asDouble() const;     // PT_DOUBLE, PT_APPTIME, PT_FLOAT
    std::optional<uint64_t> asFileTime() const; // PT_SYSTIME
    std::optional<std::string> asUtf8() const;  // PT_UNICODE only (String8 needs a code page)
    std::optional<Guid> asGuid() const;
    bool operator==(const PropValue&) const = default;
};

// UTF-8 <-> UTF-16LE bytes; ill-formed input becomes U+FFFD, never an exception.
// Appends one code point as UTF-8; a surrogate or a value past U+10FFFF becomes U+FFFD.
void appendUtf8(std::string& out, uint32_t codePoint);
Bytes utf8ToUtf16le(std::string_view utf8);
std::string utf16leToUtf8(std::span<const uint8_t> bytes);

// The properties of one object. Named properties are kept by name, not by the file's
// 0x8000+ id, so two files that numbered them differently still compare equal.
class PropertyBag {
public:
    void set(uint32_t tag, PropValue value); // the value's type wins over the tag's
    void setNamed(const NamedProp& name, PropValue value);
    void erase(uint16_t id);

    const PropValue* find(uint16_t id) const; // by id, whatever the type
    const PropValue* findNamed(const NamedProp& name) const;
    // Conveniences over find(). string(): PT_UNICODE as UTF-8; PT_STRING8 as its raw bytes
    // (only the EML writer knows the item's code page, and it decodes them itself).
    std::optional<std::string> string(uint16_t id) const;
    std::optional<int64_t> integer(uint16_t id) const;
    std::optional<bool> boolean(uint16_t id) const;
    std::optional<uint64_t> fileTime(uint16_t id) const;
    const ValueBytes* binary(uint16_t id) const;
    // Room for n tagged values: the reader knows how many a property context holds.
    void reserve(size_t n) { tagged_.reserve(n); }

    // In id order. A sorted vector, not a map: an item has tens of properties and a table row a
    // handful, read once in order, and a node per value was the reader's main allocation.
    using Tagged = std::vector<std::pair<uint16_t, PropValue>>;
    const Tagged& tagged() const { return tagged_; }
    const std::map<NamedProp, PropValue>& named() const { return named_; }
    size_t size() const { return tagged_.size() + named_.size(); }
    bool operator==(const PropertyBag&) const = default;

private:
    Tagged tagged_;
    std::map<NamedProp, PropValue> named_;
};

} // namespace pst
