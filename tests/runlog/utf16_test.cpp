/*
 * Runs a table of UTF-8 inputs, valid and broken, through runlog::Utf8ToUtf16 and compares the
 * code units exactly. Each row becomes a test of its own, named after the row.
 */
#include "runlog/utf16.h"

#include <gtest/gtest.h>
#include <string>

namespace {

struct Case {
    const char* name;
    // A std::string and not a C string, so that a row can hold a NUL byte inside its text.
    std::string utf8;
    std::u16string utf16;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Utf8ToUtf16 : public ::testing::TestWithParam<Case> {};

// In the last row F1 80 80 is broken off by E1, E1 80 by C2, and C2 by the letter b: three
// replacements, not six.
TEST_P(Utf8ToUtf16, Converts) {
    EXPECT_EQ(runlog::Utf8ToUtf16(GetParam().utf8), GetParam().utf16);
}

// The invalid rows follow the replacement practice of Unicode table 3-8: one U+FFFD for each
// maximal subpart, then decoding resumes at the byte that broke the sequence.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8ToUtf16,
    ::testing::Values(Case{"empty", "", u""}, Case{"ascii", "C:\\Mail\\a.pst", u"C:\\Mail\\a.pst"},
                      Case{"two byte",
                           "Gr\xC3\xBC\xC3\x9F"
                           "e",
                           u"Gr\u00FC\u00DFe"},
                      Case{"three byte", "\xE2\x82\xAC 5", u"\u20AC 5"},
                      Case{"beyond the BMP", "\xF0\x9F\x98\x80!", u"\xD83D\xDE00!"},
                      Case{"highest", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
                      Case{"embedded nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
                      Case{"stray continuation",
                           "a\x80"
                           "b",
                           u"a\uFFFDb"},
                      Case{"truncated at the end", "a\xC3", u"a\uFFFD"},
                      Case{"truncated three byte", "\xE2\x82x", u"\uFFFDx"},
                      Case{"truncated four byte", "\xF0\x9F\x98!", u"\uFFFD!"},
                      Case{"overlong two byte", "\xC0\xAF", u"\uFFFD\uFFFD"},
                      Case{"overlong three byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
                      Case{"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
                      Case{"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
                      Case{"invalid lead", "\xFF\xFEok", u"\uFFFD\uFFFDok"},
                      Case{"table 3-8 example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                           u"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"}),
    [](const auto& param) {
        // GoogleTest does not accept spaces or hyphens in test names, so "table 3-8 example"
        // becomes "table_3_8_example". Names must still differ after this.
        std::string n = param.param.name;
        for (char& ch : n) {
            // The cast is needed because std::isalnum is undefined for negative char values.
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return n;
    });

} // namespace
