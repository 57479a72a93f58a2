#pragma once
// The one way a field is read from untrusted bytes above the fixed structures of layout.h: a
// cursor over a span that reads little-endian integers and byte runs front to back, or from a
// chosen offset.
//
// A read past the end does not throw and gives no value per field: it poisons the cursor, every
// later read gives zero (or an empty span), and the caller asks ok() once after a group of reads.
// Nearly every caller reads a record of several fields and has one answer for any of them being
// missing ("trailer damaged", "entry outside its block"), so a checked result on each read would
// repeat that answer once a field; a sticky state keeps the check in one place and the reads in
// the order the format lists the fields.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace pst {

// Overflow-safe "offset + size <= limit": the one bounds check every read of a field, a
// structure or a byte run goes through.
constexpr bool fits(uint64_t offset, uint64_t size, uint64_t limit) {
    return offset <= limit && size <= limit - offset;
}

class Records;

class Cursor {
public:
    Cursor() = default;
    explicit Cursor(std::span<const uint8_t> bytes, size_t pos = 0)
        : data_(bytes.data()), limit_(bytes.size()) {
        at(pos);
    }

    // False once any read, skip or move went past the end.
    bool ok() const { return ok_; }
    size_t pos() const { return pos_; }
    size_t left() const { return limit_ - pos_; }

    uint8_t u8() { return take<uint8_t>(); }
    uint16_t u16() { return take<uint16_t>(); }
    uint32_t u32() { return take<uint32_t>(); }
    uint64_t u64() { return take<uint64_t>(); }
    // Big-endian, as compressed RTF stores its dictionary references.
    uint16_t u16be() { return std::byteswap(take<uint16_t>()); }

    // An unsigned integer of n bytes (1 to 8), as tables and indexes store cells of their
    // own declared width.
    uint64_t uN(size_t n) {
        switch (n) { // the widths the format uses, without a copy of variable length
        case 2:
            return u16();
        case 4:
            return u32();
        case 8:
            return u64();
        }
        if (n > 8 || !claim(n))
            return poison();
        uint64_t v = 0;
        std::memcpy(&v, data_ + pos_, n); // the project builds for little-endian hosts only
        pos_ += n;
        return v;
    }

    // The next n bytes as a view into the cursor's span (no copy).
    std::span<const uint8_t> bytes(size_t n) {
        if (!claim(n)) {
            poison();
            return {};
        }
        std::span<const uint8_t> s(data_ + pos_, n);
        pos_ += n;
        return s;
    }

    // The next `count` records of `size` bytes each, taken as one run: one check for the whole
    // array, then a cursor per record that cannot read outside its own record.
    Records records(size_t count, size_t size);

    Cursor& skip(size_t n) {
        if (!claim(n))
            poison();
        else
            pos_ += n;
        return *this;
    }

    // Moves to an absolute offset; an offset past the end poisons the cursor.
    Cursor& at(size_t offset) {
        if (!ok_ || !fits(offset, 0, limit_))
            poison();
        else
            pos_ = offset;
        return *this;
    }

private:
    // A poisoned cursor's limit is where it stood, so that every later claim fails on the same
    // one comparison as a claim past the end.
    bool claim(size_t n) const {
        if (pos_ > limit_)
            __builtin_unreachable(); // kept by every step: lets the check drop its first half
        return fits(pos_, n, limit_);
    }
    uint64_t poison() {
        ok_ = false;
        limit_ = pos_;
        return 0;
    }
    template <class T> T take() {
        if (!claim(sizeof(T)))
            return T(poison());
        T v;
        std::memcpy(&v, data_ + pos_, sizeof(T)); // the project builds for little-endian hosts only
        pos_ += sizeof(T);
        return v;
    }

    const uint8_t* data_ = nullptr;
    size_t limit_ = 0; // the span's size; where the cursor stood once poisoned
    size_t pos_ = 0;
    bool ok_ = true;
};

// Records of one size, front to back; each is read through a cursor of its own.
class Records {
public:
    class Iterator {
    public:
        Iterator(const uint8_t* p, size_t size) : p_(p), size_(size) {}
        Cursor operator*() const { return Cursor(std::span<const uint8_t>(p_, size_)); }
        Iterator& operator++() {
            p_ += size_;
            return *this;
        }
        bool operator!=(const Iterator& o) const { return p_ != o.p_; }

    private:
        const uint8_t* p_;
        size_t size_;
    };

    Records() = default;
    Records(std::span<const uint8_t> run, size_t size)
        : run_(size == 0 ? std::span<const uint8_t>{} : run), size_(size) {}
    Iterator begin() const { return {run_.data(), size_}; }
    Iterator end() const { return {run_.data() + run_.size(), size_}; }
    size_t size() const { return size_ == 0 ? 0 : run_.size() / size_; }

private:
    std::span<const uint8_t> run_;
    size_t size_ = 0;
};

inline Records Cursor::records(size_t count, size_t size) {
    size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total)) {
        poison();
        return {};
    }
    return Records(bytes(total), size);
}

static_assert(std::endian::native == std::endian::little, "little-endian hosts only");

} // namespace pst
