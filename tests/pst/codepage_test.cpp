// The one decoder of 8-bit text: each code page alone, the chain and its fallbacks, the chain an
// item's properties give, and code pages as users and MIME labels name them.
#include "pst/message.h"
#include "pst/text/codepage.h"
#include "pst/text/strings.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace pst::text {
namespace {

// Runs the decoders of pst::text over fixed tables of bytes and expected UTF-8 text, and names the
// failing case by its label, code page or input. Hex samples go through unhex into decode, which
// takes one page and may give nothing, or into decodeChain, which takes a list of pages and gives
// a plain string. Later tests check where a chain comes from: locales, Internet pages, typed names
// and an item's properties. The helper here treats decode with page 65001 as the judge of valid
// UTF-8, so the byte sweep below depends on that page being strict.
bool wellFormed(const std::string& s) {
    return decode(s, 65001).has_value();
}

// Takes two digits at a time, so "8ded" becomes the bytes 8D ED. An odd last digit is dropped by
// the loop bound, and a pair that does not start as a number makes std::stoi throw.
std::string unhex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// One phrase twice: as raw bytes in codePage and as the UTF-8 they must become. The table is
// const, so the threaded test reads it without a lock.
struct Sample {
    uint32_t codePage;
    const char* bytes; // hex
    const char* text;
};
// "Deleted Items" as each system names it, in its own code page.
const Sample kSamples[] = {
    {932, "8ded8f9c8dcf82dd8341834383658380", "削除済みアイテム"},
    {936, "d2d1c9beb3fdd3cabcfe", "已删除邮件"},
    {949, "c1f6bfee20c6edc1f6c7d4", "지운 편지함"},
    {950, "a752b0a3aabab66ca5f3", "刪除的郵件"},
    {1251, "d3e4e0ebb8ededfbe5", "Удалённые"},
    {1253, "c4e9e1e3f1e1ececddede1", "Διαγραμμένα"},
    {1255, "f4f8e9e8e9ed20f9f0eee7f7e5", "פריטים שנמחקו"},
    {1256, "c7e1dae4c7d5d120c7e1e3cdd0e6ddc9", "العناصر المحذوفة"},
};

TEST(CodePage, EachPageDecodesItsOwnText) {
    for (const auto& s : kSamples) {
        // decode returns an optional; an empty one compares unequal to the text, so a refusal
        // fails here without being dereferenced.
        EXPECT_EQ(decode(unhex(s.bytes), s.codePage), s.text) << s.codePage;
        // 1252 stands behind the sample's page to show that a page which accepts the bytes wins
        // over the fallback.
        const uint32_t chain[] = {s.codePage, 1252};
        EXPECT_EQ(decodeChain(unhex(s.bytes), chain), s.text) << s.codePage;
    }
}

TEST(CodePage, ChainFallsBackWhenTheBytesAreInvalidInAPage) {
    struct Case {
        const char* name;
        std::vector<uint32_t> chain;
        std::string bytes;
        std::string text;
    };
    // A refused page contributes no text at all. For 81 0A CF, 932 refuses because 0A cannot
    // follow the lead byte 81, and 1251 then reads all three bytes. ED A0 80 would be the
    // surrogate U+D800, so 65001 refuses it and 1252 gives three characters. An empty chain still
    // reads E9 as é.
    const Case cases[] = {
        {"valid in the first page", {932, 1251, 1252}, unhex("93fa967b"), "日本"},
        // 0x98 is unassigned in windows-1251: the next page takes the whole string.
        {"unassigned byte", {1251, 1252}, "\xcf\x98", "Ï˜"},
        {"defined in the first page", {1251, 1252}, "a\x81z", "aЃz"},
        // A lead byte with no trail byte is not Shift-JIS.
        {"cut double-byte character", {932, 1252}, "abc\x93", "abc“"},
        {"lead byte before a control", {932, 1251, 1252}, "\x81\x0a\xcf", "Ѓ\nП"},
        {"invalid in every page: the C1 controls",
         {1253, 1252},
         "a\x81\x8d\x8f\x90\x9dz",
         "a\u0081\u008d\u008f\u0090\u009dz"},
        {"unknown and placeholder pages are skipped", {12345, 0, 1200, 1253}, "\xe1", "α"},
        {"empty chain", {}, "caf\xe9", "café"},
        {"ASCII stays as it is", {932}, "plain \\ text~", "plain \\ text~"},
        {"UTF-8 page", {65001, 1252}, "caf\xc3\xa9", "café"},
        {"UTF-8 page, invalid UTF-8", {65001, 1252}, "caf\xe9", "café"},
        {"UTF-8 page, encoded surrogate", {65001, 1252}, "\xed\xa0\x80", "í\u00a0€"},
        {"ISO-2022-JP", {50220, 1252}, "\x1b$B$3$s\x1b(B", "こん"},
        {"a mark the converter holds to the end", {1255}, "\xf9\xd1", "\ufb2a"},
        // ASCII bytes are not ASCII text in UTF-7: the first page the chain knows decides.
        {"ASCII bytes in UTF-7", {65000, 1252}, "+AGE-", "a"},
        {"ASCII bytes, unknown page before UTF-7", {4242, 65000}, "+AGE-", "a"},
        {"ASCII bytes, UTF-7 after a page that keeps them", {1252, 65000}, "+AGE-", "+AGE-"},
        {"ASCII bytes, no page known", {4242}, "+AGE-", "+AGE-"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeChain(c.bytes, c.chain), c.text) << c.name;
}

// The same kinds of input that a chain rescues give nothing here. The empty optional stands both
// for bytes the page cannot hold and for a page that is unknown, such as 4242.
TEST(CodePage, OnePageAloneIsStrict) {
    // A chain ending in 1252 turns this byte into U+0081; that leniency belongs to decodeChain,
    // not to the page.
    EXPECT_EQ(decode("\x81", 1252), std::nullopt);
    EXPECT_EQ(decode("\x98", 1251), std::nullopt);
    EXPECT_EQ(decode("abc\x93", 932), std::nullopt);
    EXPECT_EQ(decode("x", 4242), std::nullopt);
    // Empty input succeeds with an empty string, so callers must not take "" for a refusal.
    EXPECT_EQ(decode("", 932), "");
}

TEST(CodePage, NothingPassesThroughUndecoded) {
    // Every byte value, alone and after each lead-byte range, in chains of every kind of page.
    const std::vector<std::vector<uint32_t>> chains = {{932},        {936},   {949},   {950},   {1251, 1253},
                                                       {1255, 1256}, {65001}, {50220}, {52936}, {}};
    for (const auto& chain : chains) {
        for (int b = 0; b < 256; ++b) {
            // The strings carry their length, so b = 0 puts a real zero byte in the input instead
            // of ending it.
            for (const std::string& s :
                 {std::string(1, char(b)), std::string("\x81") + char(b),
                  std::string("\xe0") + char(b) + "\xff", std::string(1, char(b)) + "~{"}) {
                const std::string out = decodeChain(s, chain);
                EXPECT_TRUE(wellFormed(out)) << "byte " << b << " chain of " << chain.size();
                // An empty string is well formed too, so the check above would pass if the bytes
                // were simply dropped.
                EXPECT_FALSE(out.empty());
            }
        }
    }
}

TEST(CodePage, ConvertersAreNotSharedBetweenThreads) {
    std::vector<std::thread> threads;
    // Sized before any thread starts and not resized later, because the threads hold a reference
    // to it. Each thread writes its own element, so the counters need no lock.
    std::vector<int> wrong(4, 0);
    for (size_t t = 0; t < wrong.size(); ++t) {
        // t is captured by value: the loop changes it while earlier threads are still running.
        threads.emplace_back([&wrong, t] {
            for (int i = 0; i < 2000; ++i) {
                // Adding t staggers the threads, so they start on different samples: thread 0 with
                // 932, thread 3 with 950.
                const Sample& s = kSamples[(i + t) % std::size(kSamples)];
                // The Cyrillic sample, for one, comes out right only if 50220 first turns its
                // bytes down, so state left by a failed conversion would show as a wrong text.
                const uint32_t chain[] = {50220, s.codePage};
                if (decodeChain(unhex(s.bytes), chain) != s.text)
                    ++wrong[t];
            }
        });
    }
    // Joining comes before the counters are read; a thread destroyed while still joinable would
    // also end the program.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(CodePage, LocalesAndInternetCodePagesNameTheirAnsiPage) {
    // The whole locale id counts, not just its language part: 0x081A and 0x0C1A share the low byte
    // 1A, yet expect 1250 and 1251. An id without an ANSI page gives nothing, not a default.
    const std::pair<uint32_t, std::optional<uint32_t>> locales[] = {
        {0x0411, 932},  {0x0804, 936},  {0x0404, 950},          {0x0C04, 950},     {0x0412, 949},
        {0x0419, 1251}, {0x0408, 1253}, {0x040D, 1255},         {0x0401, 1256},    {0x041E, 874},
        {0x041F, 1254}, {0x0425, 1257}, {0x042A, 1258},         {0x0405, 1250},    {0x0409, 1252},
        {0x081A, 1250}, {0x0C1A, 1251}, {0x0439, std::nullopt}, {0, std::nullopt},
    };
    for (const auto& [lcid, cp] : locales)
        EXPECT_EQ(ansiCodePageOfLocale(lcid), cp) << std::hex << lcid;
    // An Internet page maps to the ANSI page of the same script, as 28595 does to 1251. The
    // Unicode pages 65001 and 1200 belong to no script and give nothing.
    const std::pair<uint32_t, std::optional<uint32_t>> internet[] = {
        {1252, 1252}, {932, 932},   {28595, 1251}, {20866, 1251},         {50220, 932},
        {51949, 949}, {54936, 936}, {28597, 1253}, {65001, std::nullopt}, {1200, std::nullopt},
    };
    for (const auto& [cp, ansi] : internet)
        EXPECT_EQ(ansiCodePageOf(cp), ansi) << cp;
}

TEST(CodePage, UsersAndLabelsNameCodePages) {
    // Case and outer spaces do not matter, but the whole text must be a usable page: "932x" is
    // refused rather than read as 932, and a number too large for 32 bits is refused rather than
    // wrapped.
    const std::pair<const char*, std::optional<uint32_t>> cases[] = {
        {"932", 932},
        {"cp932", 932},
        {"CP932", 932},
        {"windows-1251", 1251},
        {"Windows-1256", 1256},
        {"shift_jis", 932},
        {"big5", 950},
        {" 1253 ", 1253},
        {"utf-8", 65001},
        {"gb2312", 936},
        {"1200", std::nullopt},
        {"cp99999", std::nullopt},
        {"", std::nullopt},
        {"klingon", std::nullopt},
        {"932x", std::nullopt},
        {"-932", std::nullopt},
        {"99999999999", std::nullopt},
    };
    for (const auto& [text, cp] : cases)
        EXPECT_EQ(parseCodePage(text), cp) << text;
    EXPECT_EQ(codePageForLabel("\"ks_c_5601-1987\""), 949u);
    EXPECT_EQ(codePageForLabel("932"), std::nullopt); // a label is a name, never a bare number
}

TEST(CodePage, AnItemsChainPutsItsOwnCodePagesFirst) {
    auto bag = [](std::vector<std::pair<uint16_t, int32_t>> props) {
        PropertyBag b;
        for (auto [id, v] : props)
            b.set(makeTag(id, PT_LONG), PropValue::i32(v));
        return b;
    };
    constexpr uint16_t kLocale = 0x3FF1;
    struct Case {
        const char* name;
        PropertyBag item;
        std::optional<uint32_t> store;
        std::vector<uint32_t> chain;
    };
    // The order is message page, ANSI page of the Internet page, locale's page, store's page, then
    // 1252. In "all three", 28596 becomes 1256 and 0x0419 becomes 1251, giving 1255, 1256, 1251,
    // 950, 1252. A page already present is not repeated: a store of 1252 adds no second 1252.
    const Case cases[] = {
        {"message code page, UTF-8 Internet page",
         bag({{tag::MessageCodepage, 932}, {tag::InternetCodepage, 65001}}),
         1251,
         {932, 1251, 1252}},
        {"0 is the folder's: the Internet page's script",
         bag({{tag::MessageCodepage, 0}, {tag::InternetCodepage, 28597}}),
         std::nullopt,
         {1253, 1252}},
        {"locale", bag({{kLocale, 0x0412}}), 1252, {949, 1252}},
        {"all three",
         bag({{tag::MessageCodepage, 1255}, {tag::InternetCodepage, 28596}, {kLocale, 0x0419}}),
         950,
         {1255, 1256, 1251, 950, 1252}},
        {"nothing: the store's", bag({}), 1256, {1256, 1252}},
        {"nothing at all", bag({}), std::nullopt, {1252}},
        {"unusable pages are left out",
         bag({{tag::MessageCodepage, 1200}, {tag::InternetCodepage, -5}}),
         936,
         {936, 1252}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chainFor(c.item, c.store), c.chain) << c.name;

    // A leading 01 is removed together with the one character after it, counted in characters and
    // not bytes: é takes two bytes and goes whole. With nothing after it, or further inside the
    // text, the 01 stays.
    const std::pair<std::string, std::string> subjects[] = {
        {"\x01\x01Success", "Success"},
        {"\x01\x05RE: Hi", "RE: Hi"},
        {"\x01é€", "€"},
        {"\x01", "\x01"},
        {"Plain \x01", "Plain \x01"},
        {"", ""},
    };
    for (const auto& [stored, text] : subjects)
        EXPECT_EQ(subjectText(stored), text) << stored;

    // The bag is a temporary that is gone after this statement, so the decoder has to keep what it
    // needs from it.
    const StringDecoder decoder(bag({{tag::MessageCodepage, 949}}), 1252);
    // The stored zero terminator must not reach the text.
    EXPECT_EQ(decoder(PropValue::string8(unhex("c1f6bfee00"))), "지운");
    EXPECT_EQ(decoder(PropValue::unicode("지운")), "지운");
    // A value that is not a string gives empty text rather than an error.
    EXPECT_EQ(decoder(PropValue::i32(5)), "");
}

} // namespace
} // namespace pst::text
