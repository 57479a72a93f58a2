#include "engine/dir_names.h"

#include <gtest/gtest.h>

namespace {

TEST(SafeDirectoryName, GivesANameEveryCommonFileSystemTakes) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"Inbox", "Inbox"},
        {"a<b>c:d\"e/f\\g|h?i*j", "a_b_c_d_e_f_g_h_i_j"},
        {std::string("tab\there\x01\x7f", 10), "tab_here__"},
        {"trailing. . ", "trailing"},
        {"", "_"},
        {".", "_"},
        {"..", "_"},
        {" ", "_"},
        {"CON", "_CON"},
        {"nul", "_nul"},
        {"Com1", "_Com1"},
        {"lpt9.txt", "_lpt9.txt"},
        {"CON .x", "_CON .x"},
        {"COM0", "COM0"},
        {"CONSOLE", "CONSOLE"},
        {"Entrée ✉", "Entrée ✉"},
        {"\xff\xfe"
         "bad",
         "__bad"},
        {"\xc3", "_"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(engine::SafeDirectoryName(c.in), c.out) << c.in;
    }
}

TEST(SafeDirectoryName, CutsLongNamesOnACharacterBoundary) {
    const std::string longAscii(300, 'a');
    EXPECT_EQ(engine::SafeDirectoryName(longAscii), std::string(255, 'a'));
    std::string euros;
    for (int i = 0; i < 100; ++i) {
        euros += "\xE2\x82\xAC"; // three bytes each: 85 fit in 255
    }
    const std::string cut = engine::SafeDirectoryName(euros);
    EXPECT_EQ(cut.size(), 255u);
    EXPECT_EQ(cut.substr(252), "\xE2\x82\xAC");
    const std::string mixed = "a" + euros; // 1 + 3k bytes: the cut lands inside a character
    EXPECT_EQ(engine::SafeDirectoryName(mixed).size(), 253u);
    EXPECT_EQ(engine::SafeDirectoryName(std::string(254, 'a') + ". x").size(), 254u)
        << "a dot left at the end by the cut goes too";
}

TEST(NumberedName, StaysWithinTheLimit) {
    EXPECT_EQ(engine::NumberedName("Inbox", 2), "Inbox (2)");
    const std::string numbered = engine::NumberedName(std::string(255, 'a'), 12);
    EXPECT_EQ(numbered.size(), 255u);
    EXPECT_TRUE(numbered.ends_with("a (12)"));
}

TEST(CaseFoldKey, FoldsLettersBeyondAscii) {
    EXPECT_EQ(engine::CaseFoldKey("INBOX"), engine::CaseFoldKey("inbox"));
    EXPECT_EQ(engine::CaseFoldKey("ÄRGER"), engine::CaseFoldKey("ärger"));
    EXPECT_NE(engine::CaseFoldKey("a"), engine::CaseFoldKey("b"));
}

} // namespace
