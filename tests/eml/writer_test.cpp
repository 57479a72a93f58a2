// The writer's behaviour on the inputs that break mail writers: hostile or overlong header
// text, odd address forms, failing sinks and streams, runaway nesting, mislabelled charsets.
#include "eml/charset.h"
#include "eml/mime.h"
#include "eml/rtfbody.h"
#include "eml/writer.h"
#include "items.h"
#include "pst/rtf/lzfu.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <set>

namespace {

using namespace emltest;

// Runs the writer into memory and returns the bytes it produced. A failure is reported with the
// error's description but does not stop the calling test, which then goes on with whatever text
// arrived before the error.
std::string write(const pst::Message& m, eml::Options o = {}) {
    eml::StringSink sink;
    auto r = eml::writeMessage(m, sink, o);
    EXPECT_TRUE(r) << (r ? "" : r.error().describe());
    return sink.text();
}

// Cuts the output at the first blank line but keeps the CRLF that ends the last field, so a search
// for a field followed by "\r\n" also works on the last one. The output must contain a blank line.
std::string headerBlock(const std::string& eml) {
    return eml.substr(0, eml.find("\r\n\r\n") + 2);
}

// Splits at CRLF pairs alone, so a stray CR or LF stays inside its piece where a character check
// can find it. "a\r\n\r\nb" gives "a", "" and "b"; a final CRLF adds no empty piece, and a last
// line without CRLF is still returned.
std::vector<std::string> lines(std::string_view s) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t e = s.find("\r\n", pos);
        if (e == std::string_view::npos)
            e = s.size();
        out.emplace_back(s.substr(pos, e - pos));
        pos = e + 2;
    }
    return out;
}

// The decoded text of a header's encoded words, each of which must hold whole UTF-8 characters.
std::string decodeWords(const std::string& field) {
    // Whatever stands between the encoded words is dropped. That is right for the folding white
    // space between adjacent words, but plain text beside them is lost too, so a full comparison
    // needs a field that is encoded throughout.
    std::string out;
    size_t pos = 0;
    while ((pos = field.find("=?UTF-8?", pos)) != std::string::npos) {
        const char kind = field[pos + 8];
        // "=?UTF-8?" has 8 characters, so the encoding letter is at offset 8 and the payload
        // starts at 10. The end is searched from there because a Q payload may begin with "=", and
        // "?Q?=CC" would otherwise give a false "?=" right after the letter.
        size_t start = pos + 10, end = field.find("?=", start);
        std::string payload = field.substr(start, end - start), bytes;
        if (kind == 'B') {
            static const std::string b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            uint32_t acc = 0;
            int bits = 0;
            for (char c : payload) {
                if (c == '=')
                    break;
                // Six bits enter per character and a byte leaves once eight are waiting. For "Qm"
                // the values 16 and 38 give 1062 in 12 bits; shifted right by the 4 left over that
                // is 66, "B". High bits shifted out of the accumulator have already been emitted.
                acc = (acc << 6) | uint32_t(b64.find(c));
                bits += 6;
                if (bits >= 8) {
                    bits -= 8;
                    bytes += char((acc >> bits) & 0xFF);
                }
            }
        } else {
            // In Q encoding an underscore stands for a space and "=XX" for a byte in hex. Adding 2
            // steps over the digits, and the loop's own increment passes the "=".
            for (size_t i = 0; i < payload.size(); ++i) {
                if (payload[i] == '_') {
                    bytes += ' ';
                } else if (payload[i] == '=') {
                    bytes += char(std::stoi(payload.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    bytes += payload[i];
                }
            }
        }
        EXPECT_TRUE(eml::charset::isUtf8(bytes)) << "word splits a character: " << payload;
        out += bytes;
        pos = end + 2;
    }
    return out;
}

// [MS-OXCDATA] address-book entry id: flags, provider uid, version, type, then the DN.
std::string addressBookEntryId(std::string_view dn) {
    // The DN starts after 4 + 16 + 8 = 28 bytes and ends with a NUL. The binary pieces are built
    // with explicit lengths because they contain zero bytes, at which a plain literal would be cut
    // short.
    std::string e(4, '\0');
    e += std::string("\xDC\xA7\x40\xC8\xC0\x42\x10\x1A\xB4\xB9\x08\x00\x2B\x2F\xE1\x82", 16);
    e += std::string("\x01\0\0\0\0\0\0\0", 8);
    e += dn;
    e += '\0';
    return e;
}

// The sound message that most tests change in one respect. It has a sender, subject, plain body
// and submit time but no recipients, so a test that looks at recipient fields adds its own.
pst::Message basic() {
    pst::Message m;
    str(m.props, pst::tag::MessageClass, "IPM.Note");
    sender(m.props, "Alice", "alice@example.com");
    str(m.props, pst::tag::Subject, "Hello");
    str(m.props, pst::tag::Body, "Text\r\n");
    // Taken as Unix seconds, 1398939753 is 1 May 2014, 10:22:33 UTC, the day that the kept-block
    // test looks for in the Date field.
    time(m.props, pst::tag::ClientSubmitTime, ft(1398939753));
    return m;
}

// Plants line breaks in a subject and in a recipient's name, and a tab and a 0x01 in the
// conversation topic, then checks that no planted text starts a line of its own and that the block
// is printable ASCII apart from tabs.
TEST(EmlHeaders, ControlCharactersNeverReachAHeader) {
    auto m = basic();
    str(m.props, pst::tag::Subject, "Hi\r\nBcc: victim@example.com\r\n\r\nbody");
    m.recipients.push_back(recipient("Eve\r\nX-Injected: 1", "eve@example.com"));
    str(m.props, pst::tag::ConversationTopic, "tab\tand\x01control");
    const std::string h = headerBlock(write(m));
    for (const auto& l : lines(h)) {
        EXPECT_FALSE(l.starts_with("Bcc:")) << l;
        EXPECT_FALSE(l.starts_with("X-Injected")) << l;
        for (char c : l)
            EXPECT_TRUE(c == '\t' || (c >= 0x20 && c < 0x7F)) << l;
    }
    // Each control character turns into one space instead of vanishing: the CRLF after "Hi" gives
    // two spaces and the double CRLF before "body" gives four. The result is short enough to stay
    // on one line, so it can be searched for whole.
    EXPECT_NE(h.find("Subject: Hi  Bcc: victim@example.com    body"), std::string::npos) << h;
}

// Checks three things for long subjects: the length of the lines, that no continuation is blank,
// and that the value can be recovered exactly, by decoding where encoded words were used and by
// unfolding where they were not.
TEST(EmlHeaders, LongValuesFoldAndEncodedWordsKeepWholeCharacters) {
    struct Case {
        const char* name;
        std::string subject;
    };
    std::string cjk, combining, longWord(2000, 'x'), words;
    for (int i = 0; i < 120; ++i)
        cjk += "漢字";
    for (int i = 0; i < 80; ++i)
        combining += "e\xCC\x81"; // e + COMBINING ACUTE
    for (int i = 0; i < 200; ++i)
        words += "word" + std::to_string(i) + " ";
    // The trailing space goes because the unfolded field is compared with the subject character
    // for character.
    words.pop_back();
    for (const Case& c :
         {Case{"cjk", cjk}, Case{"combining", combining}, Case{"one long word", longWord},
          Case{"many words", words}, Case{"mixed", words.substr(0, 100) + " Grüße " + words.substr(100)}}) {
        auto m = basic();
        str(m.props, pst::tag::Subject, c.subject);
        const std::string h = headerBlock(write(m));
        // The field is taken to run up to the Date field, so this relies on Date coming straight
        // after Subject and on the submit time that basic() sets.
        size_t s = h.find("Subject:"), e = h.find("\r\nDate:");
        std::string field = h.substr(s, e - s);
        bool encoded = field.find("=?UTF-8?") != std::string::npos;
        for (const auto& l : lines(field)) {
            const bool hasWord = l.find("=?UTF-8?") != std::string::npos;
            // RFC 2047 limits a line holding an encoded word to 76 characters, while RFC 5322
            // recommends 78 for others. The word of 2000 letters has no space to fold at, so it
            // can meet the limit only when split into encoded words.
            EXPECT_LE(l.size(), hasWord ? 76u : 78u) << c.name << ": " << l;
            EXPECT_FALSE(l.find_first_not_of(" \t") == std::string::npos) << c.name << ": blank continuation";
        }
        // decodeWords() loses plain text between words, so the round trip is checked just for
        // subjects without spaces: the CJK, combining and single-word cases. The mixed subject
        // gets the line checks alone.
        if (encoded && c.subject.find(' ') == std::string::npos) {
            EXPECT_EQ(decodeWords(field), c.subject) << c.name;
        }
        if (!encoded) {
            // Skips the 9 characters of "Subject: ". Only CR and LF are removed afterwards, not
            // the white space that follows them, because a fold must reuse a space of the subject;
            // one inserted by the writer would show up here as a difference.
            std::string unfolded = field.substr(9);
            std::erase(unfolded, '\r');
            std::string joined;
            for (char ch : unfolded)
                if (ch != '\n')
                    joined += ch;
            EXPECT_EQ(joined, c.subject) << c.name;
        }
    }
    // A combining sequence is never cut from its base letter.
    auto m = basic();
    str(m.props, pst::tag::Subject, combining);
    const std::string h = headerBlock(write(m));
    size_t pos = 0;
    while ((pos = h.find("=?UTF-8?", pos)) != std::string::npos) {
        size_t e = h.find("?=", pos + 10);
        std::string one = decodeWords(h.substr(pos, e + 2 - pos));
        // The subject is "e" plus an accent, 80 times over, so a word that starts with anything
        // but "e" began in the middle of a pair. The UTF-8 check in decodeWords() would miss that,
        // as the accent alone is a whole character.
        EXPECT_TRUE(one.starts_with("e")) << "word starts with a combining mark";
        pos = e;
    }
}

// Works down the sources of an address: an SMTP property, the proxy list, the address field, the
// entry id, the display name itself, and at last a group with no address.
TEST(EmlHeaders, AddressesPreferSmtpFormsAndNeverShowALegacyDn) {
    struct Case {
        const char* name;
        std::function<pst::PropertyBag()> row;
        std::string expect;
    };
    // With no SMTP form at hand the DN is wrapped as an IMCEAEX address: "/" becomes "_", and a
    // space and the two parentheses become +20, +28 and +29. The domain ends in .invalid, a
    // reserved name that cannot belong to a real host.
    const std::string dn =
        "/O=CONTOSO/OU=EXCHANGE ADMINISTRATIVE GROUP (FYDIBOHF23SPDLT)/CN=RECIPIENTS/CN=JSMITH";
    // A recipient known just by its Exchange address. The cases add to this row whatever better
    // source they test; recipient type 1 puts it in the To field.
    auto ex = [dn](std::string_view name) {
        pst::PropertyBag r;
        str(r, pst::tag::DisplayName, name);
        str(r, pst::tag::AddrType, "EX");
        str(r, pst::tag::EmailAddress, dn);
        i32(r, pst::tag::RecipientType, 1);
        return r;
    };
    const std::vector<Case> cases = {
        {"smtp property",
         [&] {
             auto r = ex("John Smith");
             str(r, pst::tag::SmtpAddress, "john@contoso.com");
             return r;
         },
         "To: John Smith <john@contoso.com>"},
        {"proxy addresses",
         [&] {
             // Among proxy addresses the upper-case "SMTP:" marks the primary one, so john@ must
             // win although the lower-case alias comes before it. The X500 entry is no mail
             // address and must be passed over.
             auto r = ex("John Smith");
             r.set(pst::makeTag(0x800F, pst::PT_UNICODE | pst::MV_FLAG),
                   pst::PropValue::multi(pst::PT_UNICODE, {pst::utf8ToUtf16le("X500:/o=x"),
                                                           pst::utf8ToUtf16le("smtp:alias@contoso.com"),
                                                           pst::utf8ToUtf16le("SMTP:john@contoso.com")}));
             return r;
         },
         "To: John Smith <john@contoso.com>"},
        {"nothing but the dn", [&] { return ex("John Smith"); },
         "To: John Smith\r\n "
         "<IMCEAEX-_O=CONTOSO_OU=EXCHANGE+20ADMINISTRATIVE+20GROUP+20+28FYDIBOHF23SPDLT+29_CN=RECIPIENTS_CN="
         "JSMITH@unresolved.invalid>"},
        {"decorated smtp", [&] { return recipient("'bob@example.com'", " 'bob@example.com' "); },
         "To: \"'bob@example.com'\" <bob@example.com>"},
        {"name equals address", [&] { return recipient("bob@example.com", "bob@example.com"); },
         "To: bob@example.com"},
        {"quoted specials", [&] { return recipient("Smith, \"JJ\" \\ Jr.", "jj@example.com"); },
         "To: \"Smith, \\\"JJ\\\" \\\\ Jr.\" <jj@example.com>"},        {"display name that is an address, no address field",
         [&] {
             // A display name that is itself an address serves as the address and is not repeated
             // as a name in front of it.
             pst::PropertyBag r;
             str(r, pst::tag::DisplayName, "nobody@yahoo.com");
             i32(r, pst::tag::RecipientType, 1);
             return r;
         },
         "To: nobody@yahoo.com"},
        {"address-book entry id only",
         [&] {
             // No address field is set, so the DN has to be read out of the entry id; it then gets
             // the same wrapping as a DN found in the address field.
             pst::PropertyBag r;
             str(r, pst::tag::DisplayName, "John Smith");
             bin(r, pst::tag::EntryId, addressBookEntryId("/o=Contoso/cn=jsmith"));
             i32(r, pst::tag::RecipientType, 1);
             return r;
         },
         "To: John Smith <IMCEAEX-_o=Contoso_cn=jsmith@unresolved.invalid>"},
        {"no address in any form", [&] {
             // RFC 5322 group syntax with an empty member list keeps the name visible without
             // making up an address for it.
             pst::PropertyBag r;
             str(r, pst::tag::DisplayName, "John Smith");
             i32(r, pst::tag::RecipientType, 1);
             return r;
         },
         "To: John Smith: ;"},
    };
    for (const auto& c : cases) {
        auto m = basic();
        m.recipients.push_back(c.row());
        // The CRLF added to the expected text proves that the field ends there. It works because
        // the message has this one recipient and nothing may follow it in the field.
        EXPECT_NE(write(m).find(c.expect + "\r\n"), std::string::npos) << c.name << "\n"
                                                                       << headerBlock(write(m));
    }
}

// The From person may be stored only as a name while the sender's fields hold the address, as
// an Exchange address, an address-book entry id or a name that is itself an address.
TEST(EmlHeaders, FromTakesEveryAddressTheStoreHolds) {
    struct Case {
        const char* name;
        std::function<void(pst::PropertyBag&)> set;
        std::string expect;
    };
    // Both names agree, and the address is in the sender's fields alone. The matching name is what
    // lets From take the sender's address; the case of "The Boss" shows the opposite.
    auto exSender = [](pst::PropertyBag& p) {
        str(p, pst::tag::SentRepresentingName, "Luis Nassif");
        str(p, pst::tag::SenderName, "Luis Nassif");
        str(p, pst::tag::SenderAddrType, "EX");
        str(p, pst::tag::SenderEmailAddress, "/o=PF/cn=Recipients/cn=luis");
    };
    const std::vector<Case> cases = {
        {"sender smtp property",
         [&](pst::PropertyBag& p) {
             exSender(p);
             // With this property beside the EX address, the SMTP form has to win.
             str(p, 0x5D01, "luis@example.com");
         },
         "From: Luis Nassif <luis@example.com>"},
        {"sender as an exchange address", exSender,
         "From: Luis Nassif <IMCEAEX-_o=PF_cn=Recipients_cn=luis@unresolved.invalid>"},
        {"representing entry id of the address book",
         [&](pst::PropertyBag& p) {
             str(p, pst::tag::SentRepresentingName, "Luis Nassif");
             bin(p, pst::tag::SentRepresentingEntryId, addressBookEntryId("/o=PF/cn=luis"));
         },
         "From: Luis Nassif <IMCEAEX-_o=PF_cn=luis@unresolved.invalid>"},
        {"name that is an address",
         [&](pst::PropertyBag& p) { str(p, pst::tag::SentRepresentingName, "luis@example.com"); },
         "From: luis@example.com"},
        {"someone else on whose behalf, without an address",
         [&](pst::PropertyBag& p) {
             exSender(p);
             // Replaces the name that exSender() stored. The represented person is now someone
             // other than the sender, so the sender's address must not be attached to that name
             // and an empty group is expected.
             str(p, pst::tag::SentRepresentingName, "The Boss");
         },
         "From: The Boss: ;"},
        {"a name alone", [&](pst::PropertyBag& p) { str(p, pst::tag::SenderName, "Microsoft Outlook 2000"); },
         "From: Microsoft Outlook 2000: ;"},
    };
    for (const auto& c : cases) {
        // Starts from an empty message and not from basic(), whose sender Alice already has an
        // address that would answer for From.
        pst::Message m;
        str(m.props, pst::tag::MessageClass, "IPM.Note");
        str(m.props, pst::tag::Subject, "Hello");
        c.set(m.props);
        const std::string h = headerBlock(write(m));
        EXPECT_NE(h.find(c.expect + "\r\n"), std::string::npos) << c.name << "\n" << h;
    }
}

TEST(EmlHeaders, ReplyToTakesAddressBookIdsAndNamesThatAreAddresses) {
    // FLATENTRYLIST: count, size, then each entry's size and bytes padded to four.
    auto flat = [](const std::vector<std::string>& entries) {
        auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
        std::string body;
        for (const auto& e : entries) {
            body += le32(uint32_t(e.size())) + e;
            // Pads to the next multiple of four. The entry for the help desk is 28 + 18 + 1 = 47
            // bytes and gets one zero; a 24-byte entry gets none, because the outer remainder
            // turns 4 into 0. The stored size stays the unpadded one.
            body.append((4 - e.size() % 4) % 4, '\0');
        }
        return le32(uint32_t(entries.size())) + le32(uint32_t(body.size())) + body;
    };
    auto m = basic();
    bin(m.props, pst::tag::ReplyRecipientEntries,
        flat({addressBookEntryId("/o=Contoso/cn=help"), std::string(24, '\x07'), std::string(24, '\x07')}));
    str(m.props, pst::tag::ReplyRecipientNames, "Help Desk; replies@example.com; Nobody");
    const std::string h = headerBlock(write(m));
    EXPECT_NE(h.find("Reply-To: Help Desk <IMCEAEX-_o=Contoso_cn=help@unresolved.invalid>,\r\n replies@example.com, "
                     "Nobody: ;\r\n"),
              std::string::npos)
        << h;
}

// With no recipient rows, the To field is rebuilt from the display string. Names are separated at
// semicolons, so "Smith, John" stays one person and is quoted because of its comma.
TEST(EmlHeaders, DamagedRecipientTableKeepsDisplayNamesAsGroups) {
    auto m = basic();
    str(m.props, pst::tag::DisplayTo, "Bob Builder; Smith, John");
    const std::string h = headerBlock(write(m));
    EXPECT_NE(h.find("To: Bob Builder: ;, \"Smith, John\": ;\r\n"), std::string::npos) << h;
}

// RFC 5322 requires a From field, so an unknown sender is written as an empty group. A missing
// date is left out instead of being replaced by an invented one, and the caller hears of the gaps
// through at least one warning.
TEST(EmlHeaders, NoSenderGivesAnEmptyGroupAndNoDateIsOmitted) {
    pst::Message m;
    str(m.props, pst::tag::MessageClass, "IPM.Note");
    str(m.props, pst::tag::Subject, "Draft");
    std::vector<std::string> warnings;
    eml::Options o;
    o.warn = [&](const eml::Warning& e) { warnings.push_back(e.message); };
    const std::string h = headerBlock(write(m, o));
    EXPECT_NE(h.find("From: undisclosed-sender: ;\r\n"), std::string::npos);
    EXPECT_EQ(h.find("Date:"), std::string::npos);
    EXPECT_FALSE(warnings.empty());
}

TEST(EmlHeaders, TransportHeadersWithRawBytesOrAnEditedSubject) {
    auto m = basic();
    str(m.props, pst::tag::Subject, "Edited by the user");
    // The stored header text holds raw UTF-8, which must leave as encoded words. The literal is
    // split before the final "e" of the word because "e" is a hex digit and would otherwise be
    // read as part of the \x9f escape.
    str(m.props, pst::tag::TransportMessageHeaders,
        "From: Alice <alice@example.com>\r\nTo: Bj\xc3\xb6rn <bjorn@example.com>\r\nSubject: Original\r\n"
        "X-Note: Gr\xc3\xbc\xc3\x9f"
        "e\r\nDate: Thu, 1 May 2014 12:22:33 +0200\r\n\r\n");
    m.recipients.push_back(recipient("Björn", "bjorn@example.com"));
    const std::string h = headerBlock(write(m));
    // The subject property differs from the one in the transport headers. The property wins and
    // the transported value is kept beside it under another field name.
    EXPECT_NE(h.find("Subject: Edited by the user\r\nX-Original-Subject: Original\r\n"), std::string::npos)
        << h;
    EXPECT_NE(h.find("To: =?UTF-8?B?QmrDtnJu?= <bjorn@example.com>\r\n"), std::string::npos) << h;
    EXPECT_NE(h.find("X-Note: =?UTF-8?"), std::string::npos) << h;
    for (char c : h)
        EXPECT_LT(static_cast<unsigned char>(c), 0x80);
}

TEST(EmlHeaders, KeptBlockGainsOnlyWhatItLacksAndAddressesItCannotKeep) {
    // The block has every recipient field, its Cc a legacy DN, which is no address list, and
    // lacks a Message-ID and the date; each of those comes from the properties, and nothing the
    // block has comes twice.
    auto m = basic();
    str(m.props, pst::tag::TransportMessageHeaders,
        "From: Alice <alice@example.com>\r\nTo: Bob <bob@example.com>\r\nCc: /o=Contoso/cn=carol\r\n"
        "Bcc: Dave <dave@example.com>\r\nSubject: Hello\r\n\r\n");
    str(m.props, pst::tag::InternetMessageId, "<kept@example.com>");
    m.recipients.push_back(recipient("Bob", "bob@example.com"));
    // Recipient type 2 is Cc and 3 is Bcc, matching the fields these people have in the block.
    m.recipients.push_back(recipient("Carol", "carol@example.com", 2));
    m.recipients.push_back(recipient("Dave", "dave@example.com", 3));
    const std::string h = headerBlock(write(m));
    for (const char* want : {"From: Alice <alice@example.com>\r\n", "To: Bob <bob@example.com>\r\n",
                             "X-Original-Cc: /o=Contoso/cn=carol\r\nCc: Carol <carol@example.com>\r\n",
                             "Subject: Hello\r\n", "Bcc: Dave <dave@example.com>\r\n",
                             "Message-ID: <kept@example.com>\r\n", "Date: Thu, 01 May 2014"}) {
        EXPECT_NE(h.find(want), std::string::npos) << want << "\n" << h;
    }
    // The newline in front keeps "\nCc:" from matching inside "X-Original-Cc:", which this block
    // also contains.
    for (const char* once : {"From:", "\nTo:", "\nCc:", "\nBcc:", "Subject:", "Message-ID:"}) {
        const size_t first = h.find(once);
        // Starting one past the first hit finds a repeat. A field that is absent would pass here,
        // since npos + 1 wraps to 0 and the search fails again; the loop before this one has shown
        // that they are present.
        EXPECT_EQ(h.find(once, first + 1), std::string::npos) << once << "\n" << h;
    }
    // A sender the block names by DN alone: the properties give the address.
    str(m.props, pst::tag::TransportMessageHeaders,
        "From: /o=Contoso/cn=alice\r\nTo: Bob <bob@example.com>\r\nSubject: Hello\r\n\r\n");
    const std::string dn = headerBlock(write(m));
    EXPECT_NE(dn.find("X-Original-From: /o=Contoso/cn=alice\r\nFrom: Alice <alice@example.com>\r\n"),
              std::string::npos)
        << dn;
}

// A sink that accepts `limit` bytes and then fails.
class FailingSink final : public eml::Sink {
public:
    explicit FailingSink(size_t limit) : limit_(limit) {}
    pst::Result<void> write(std::string_view bytes) override {
        // A piece that does not fit is refused whole, and a total of exactly the limit is
        // accepted. Refused bytes are not counted, so a writer that ignored the error could carry
        // on and report success, which the caller of this sink would notice.
        if (written_ + bytes.size() > limit_)
            return std::unexpected(pst::Error{pst::ErrorCode::Io, "disk full"});
        written_ += bytes.size();
        return {};
    }

private:
    size_t limit_, written_ = 0;
};

// 300000 bytes become 400000 characters of base64, enough to make sinks fail deep inside the
// attachment. As 131 is odd, the pattern runs through all 256 byte values before it repeats.
pst::Message withLargeAttachment() {
    auto m = basic();
    std::string data(300000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 131 % 256);
    m.attachments.push_back(fileAttachment("big.bin", data));
    return m;
}

TEST(EmlOutput, EveryWriteErrorReachesTheCaller) {
    const auto m = withLargeAttachment();
    const size_t total = write(m).size();
    // The limits hit the first write, the header block, two places within the attachment's base64,
    // and the very last bytes. The last one shows that an error at the end of the message is
    // returned too.
    for (size_t limit : {size_t(0), size_t(10), size_t(70000), size_t(200000), total - 1}) {
        FailingSink sink(limit);
        auto r = eml::writeMessage(m, sink);
        ASSERT_FALSE(r) << "limit " << limit;
        EXPECT_EQ(r.error().message, "disk full");
    }
    FailingSink enough(total);
    EXPECT_TRUE(eml::writeMessage(m, enough));
}

// Hands out its bytes in pieces of awkward sizes, then optionally fails.
class ChoppyStream final : public pst::ByteStream {
public:
    ChoppyStream(std::string data, bool failAtEnd) : data_(std::move(data)), fail_(failAtEnd) {}
    pst::Result<size_t> read(std::span<uint8_t> out) override {
        // Lengths such as 1, 2 and 1000 are not multiples of three, so base64 groups straddle the
        // reads and the encoder has to carry the leftover bytes over. 57 bytes is exactly one line
        // of 76 characters.
        static const size_t sizes[] = {1, 2, 3, 57, 1000, 4097};
        // The end is checked before copying, so the failing variant has handed out its whole
        // content by the time it reports the error. Without failure a read of 0 marks the end.
        if (pos_ == data_.size()) {
            if (fail_)
                return std::unexpected(pst::Error{pst::ErrorCode::Corrupt, "bad block"});
            return 0;
        }
        // The smallest of three bounds: the room the caller offers, the next size in the cycle,
        // and what is left. Neither the span nor the data is overrun, and short reads are normal.
        size_t n = std::min({out.size(), sizes[turn_++ % 6], data_.size() - pos_});
        std::memcpy(out.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    uint64_t size() const override { return data_.size(); }

private:
    std::string data_;
    bool fail_;
    size_t pos_ = 0, turn_ = 0;
};

TEST(EmlOutput, AttachmentsStreamInAnyPieceSizeAndReadErrorsAreWarnings) {
    std::string data;
    for (int i = 0; i < 20000; ++i)
        data += char(i % 253);
    for (bool fail : {false, true}) {
        auto m = basic();
        pst::Attachment a = fileAttachment("data.bin", "");
        a.dataSize = data.size();
        // The opener holds its own copies of the data and the flag, and makes a new stream at
        // position 0 on every call.
        a.openData = [data, fail]() -> pst::Result<std::unique_ptr<pst::ByteStream>> {
            return std::make_unique<ChoppyStream>(data, fail);
        };
        m.attachments.push_back(a);
        std::vector<std::string> warnings;
        eml::Options o;
        o.warn = [&](const eml::Warning& e) { warnings.push_back(e.message); };
        const std::string out = write(m, o);
        // Must hold in the failing run too: the error comes after the last byte, so everything
        // read before it has to be in the output. The comparison also shows that encoding in
        // pieces gives the same lines as encoding in one go.
        EXPECT_NE(out.find(eml::encodeBase64Lines(data)), std::string::npos);
        EXPECT_EQ(warnings.size(), fail ? 1u : 0u);
    }
}

TEST(EmlOutput, AnAttachmentThatCannotBeOpenedBecomesANoteNotAnEmptyFile) {
    auto m = basic();
    pst::Attachment a = fileAttachment("data.bin", "");
    a.dataSize = 32123;
    a.openData = []() -> pst::Result<std::unique_ptr<pst::ByteStream>> {
        // The last argument is the block id 0x2a, which is looked for again in the warning's cause
        // and in the converted error.
        return std::unexpected(pst::Error{pst::ErrorCode::Corrupt, "xblock entries overrun the block", 0, 0x2a});
    };
    m.attachments.push_back(a);
    std::vector<eml::Warning> warnings;
    eml::Options o;
    o.warn = [&](const eml::Warning& e) { warnings.push_back(e); };
    const std::string out = write(m, o);
    // A part under the original name would look like an intact file without content. The
    // substitute is a text part named data.bin.txt that states the size stored in the properties.
    EXPECT_EQ(out.find("filename=\"data.bin\";"), std::string::npos) << out;
    EXPECT_NE(out.find("filename=\"data.bin.txt\""), std::string::npos) << out;
    EXPECT_NE(out.find("The attachment \"data.bin\" (32123 bytes) could not be read from the store"),
              std::string::npos)
        << out;
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].code, eml::WarningCode::Lost) << "a loss, not a note";
    // Has to be a fatal assertion, because the next lines dereference the optional cause.
    ASSERT_TRUE(warnings[0].cause);
    EXPECT_EQ(warnings[0].cause->code, pst::ErrorCode::Corrupt) << "the store's error keeps its code";
    EXPECT_EQ(warnings[0].cause->bid, 0x2au) << "the store's error keeps its ids";
    // Callers that report the store's damage and the writer's alike see the store's error.
    const pst::Error asStore = eml::asItemError(warnings[0]);
    EXPECT_EQ(asStore.code, pst::ErrorCode::Corrupt);
    EXPECT_EQ(asStore.bid, 0x2au);
    EXPECT_EQ(asStore.message, warnings[0].message);
    EXPECT_EQ(asStore.severity, pst::Severity::Lost);
    EXPECT_EQ(asStore.side, pst::Side::Item);
}

// The writer's own warnings keep its word on what they cost: no note passes for lost content, no
// loss for a note, and none is dressed in a reader's code.
TEST(EmlOutput, WriterWarningsKeepTheirSeverity) {
    const struct {
        eml::WarningCode code;
        pst::Severity severity;
    } cases[] = {{eml::WarningCode::Note, pst::Severity::Note},
                 {eml::WarningCode::Unrendered, pst::Severity::Unrendered},
                 {eml::WarningCode::Undecodable, pst::Severity::Lost},
                 {eml::WarningCode::Lost, pst::Severity::Lost}};
    for (const auto& c : cases) {
        // No store error lies behind these warnings, so the converted error carries the Writer
        // code. With a cause present, as in the test before, the cause's own code shows through
        // instead.
        const pst::Error e = eml::asItemError(eml::Warning{c.code, "what", std::nullopt});
        EXPECT_EQ(e.severity, c.severity) << int(c.code);
        EXPECT_EQ(e.code, pst::ErrorCode::Writer) << int(c.code);
        EXPECT_EQ(e.side, pst::Side::Item) << int(c.code);
    }
}

TEST(EmlOutput, RunawayNestingStopsAtTheDepthLimit) {
    // An endless chain of messages, each with one embedded message one level deeper. The next
    // level is built only when the writer opens it, so the recursion runs as far as the writer
    // goes. The attachments hold a reference to this function, which must therefore outlive the
    // write.
    std::function<pst::Message(int)> nest = [&](int level) {
        auto m = basic();
        str(m.props, pst::tag::Subject, "level " + std::to_string(level));
        pst::Attachment a;
        i32(a.props, pst::tag::AttachMethod, 5);
        a.openEmbedded = [&nest, level]() -> pst::Result<pst::Message> { return nest(level + 1); };
        m.attachments.push_back(a);
        return m;
    };
    eml::Options o;
    // The outermost message is level 0, so a limit of 5 lets six messages through, levels 0 to 5.
    // Level 6 is replaced by a note.
    o.maxDepth = 5;
    const std::string out = write(nest(0), o);
    EXPECT_NE(out.find("Subject: level 5\r\n"), std::string::npos);
    EXPECT_EQ(out.find("Subject: level 6\r\n"), std::string::npos);
    EXPECT_NE(out.find("nested too deeply"), std::string::npos);
    // Every nesting level has boundaries of its own.
    std::set<std::string> boundaries;
    size_t pos = 0;
    while ((pos = out.find("boundary=\"", pos)) != std::string::npos) {
        pos += 10;
        // insert() reports false for a string already seen. A boundary shared with an inner
        // message would end the outer part too early. The final count of six is one boundary for
        // each level from 0 to 5.
        EXPECT_TRUE(boundaries.insert(out.substr(pos, out.find('"', pos) - pos)).second);
    }
    EXPECT_EQ(boundaries.size(), 6u);
}

TEST(EmlBodies, HtmlCharsetFromBomMetaOrCodePage) {
    struct Case {
        const char* name;
        std::string html;
        int cpid;
    };
    // The same Russian word arrives in different encodings. A byte order mark outranks the code
    // page property, and a declared UTF-8 that the bytes do not satisfy gives way to the meta tag.
    // A cpid of 0 leaves the property unset.
    const std::vector<Case> cases = {
        {"meta says 1251, no cpid",
         "<html><head><meta charset=\"windows-1251\"></head><body>\xcf\xf0\xe8\xe2\xe5\xf2</body></html>", 0},
        {"cpid 1251", "<html><body>\xcf\xf0\xe8\xe2\xe5\xf2</body></html>", 1251},
        {"utf-8 bom",
         "\xEF\xBB\xBF<html><body>\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82</body></html>", 1252},
        {"cpid utf-8 but invalid, meta right",
         "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
         "charset=windows-1251\"></head><body>\xcf\xf0\xe8\xe2\xe5\xf2</body></html>",
         65001},
    };
    for (const auto& c : cases) {
        auto m = basic();
        // Without the plain body the text part has to be made from the HTML, which is where the
        // decoded word is looked for.
        m.props.erase(pst::tag::Body);
        bin(m.props, pst::tag::Html, c.html);
        if (c.cpid)
            i32(m.props, pst::tag::InternetCodepage, c.cpid);
        const std::string out = write(m);
        // "Привет" in base64 as the text/plain part derived from the HTML
        EXPECT_NE(out.find(eml::encodeBase64Lines("\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\r\n")),
                  std::string::npos)
            << c.name << "\n"
            << out;
    }
}

TEST(EmlBodies, AnsiStringsNeverLoseACharacter) {
    // 0x98 is unassigned in windows-1251 and 0x81 in windows-1252: the chain moves on, and the
    // last resort keeps the byte as a character instead of a "?".
    const uint32_t chain[] = {1251, 1252};
    // The chain is tried with the whole string, not byte by byte: 1251 could read 0xCF but not
    // 0x98, so both bytes come from 1252.
    EXPECT_EQ(eml::charset::decodeChain("\xcf\x98", chain), "\xc3\x8f\xcb\x9c"); // Ï˜: 1252 decodes both
    EXPECT_EQ(eml::charset::decodeChain("a\x81z", chain), "a\xd0\x83z");         // 1251 has 0x81
    const uint32_t latin[] = {1252};
    // With no further page to try, byte 0x81 is kept as the character U+0081, in UTF-8 C2 81.
    EXPECT_EQ(eml::charset::decodeChain("a\x81z", latin), "a\xc2\x81z");
}

TEST(EmlBodies, RtfTextAndDamagedRtf) {
    using eml::RtfKind;
    struct Case {
        const char* name;
        std::string rtf;
        RtfKind kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"fromtext",
         "{\\rtf1\\ansi\\ansicpg1252\\fromtext \\deff0{\\fonttbl{\\f0\\fswiss Arial;}}\\pard\\f0\\fs20 "
         "Hello\\par second "
         "\\{line\\}\\tab x\\par}",
         RtfKind::Text, "Hello\r\nsecond {line}\tx\r\n"},
        {"bin skipped", "{\\rtf1 a{\\pict\\bin4 }}}}b}c}", RtfKind::Native, "ac"},
        {"bin past the end", "{\\rtf1 a\\bin99999 xyz", RtfKind::Native, "a"},
        {"negative unicode and surrogates", "{\\rtf1\\uc1 \\u-3913?\\u-10179?\\u-8704?}", RtfKind::Native,
         "\xef\x82\xb7\xf0\x9f\x98\x80"},
        {"unbalanced", "{\\rtf1 {{{{x", RtfKind::Native, "x"},
        {"too many closes", "{\\rtf1 x}}}}y", RtfKind::Native, "x"},
        {"not rtf", "hello", RtfKind::Native, ""},
        {"shift-jis font",
         "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f1\\fcharset128 MS Gothic;}}\\f1 \\'93\\'fa\\'96\\'7b}",
         RtfKind::Native, "日本"},
        // Plain ASCII text is its own text, but not while a byte before it waits for its trail
        // byte, nor in a symbol font, nor in a page that shifts state with ASCII escapes.
        {"ascii around a double-byte character", "{\\rtf1\\ansi\\ansicpg932 ab\\'82\\'a0cd}", RtfKind::Native,
         "abあcd"},
        {"ascii trail byte", "{\\rtf1\\ansi\\ansicpg932 x\\'83Ay}", RtfKind::Native, "xアy"},
        {"symbol font", "{\\rtf1\\ansi{\\fonttbl{\\f0\\fcharset2 Symbol;}}\\f0 ab}", RtfKind::Native,
         "\xef\x81\xa1\xef\x81\xa2"},
        {"iso-2022-jp", "{\\rtf1\\ansi\\ansicpg50220 \\'1b$B$\"\\'1b(B}", RtfKind::Native, "あ"},
        // A decompressed body is padded with NULs after its closing brace; nothing there is text,
        // and a NUL is text nowhere.
        {"nul padding after the document", std::string("{\\rtf1\\ansi x\\par }") + std::string(3, '\0'),
         RtfKind::Native, "x\r\n"},
        {"text after the document", "{\\rtf1 x}y", RtfKind::Native, "x"},
        {"nul in text", "{\\rtf1 a" + std::string(1, '\0') + "b}", RtfKind::Native, "ab"},
        {"nul in fromtext",
         "{\\rtf1\\ansi\\fromtext a" + std::string(1, '\0') + "b\\par }" + std::string(1, '\0'),
         RtfKind::Text, "ab\r\n"},
        {"escaped nul", "{\\rtf1 a\\'00b}", RtfKind::Native, "ab"},
        {"unicode nul", "{\\rtf1\\uc1 a\\u0?b}", RtfKind::Native, "ab"},
        {"escaped nul as a fallback", "{\\rtf1\\uc1 \\u233\\'00b}", RtfKind::Native, "éb"},
    };
    for (const auto& c : cases) {
        // Interpretation returns a result even for damaged input or for text that is no RTF: the
        // kind is then Native, with as much text as could be read, possibly none.
        auto r = eml::interpretRtf(c.rtf);
        EXPECT_EQ(r.kind, c.kind) << c.name;
        EXPECT_EQ(r.text, c.text) << c.name;
    }
}

TEST(EmlBodies, RtfTextRunsEndAtEveryOffset) {
    // Text runs are searched many bytes a step: a control, a brace or a line end at any place in a
    // long run, and a run that reaches the end of the input, must each end the run exactly there.
    struct Stop {
        std::string_view rtf;  // what interrupts the run
        std::string_view text; // what it gives
    };
    // The NUL needs its explicit length, as a view made from the bare literal would be empty. The
    // space in "\\par " ends the control word; without it the letters that follow would become
    // part of its name.
    const Stop stops[] = {{"\\par ", "\r\n"},    {"{}", ""},   {"\r\n", ""},
                          {"\\'e9", "\xc3\xa9"}, {"\\{", "{"}, {std::string_view("\0", 1), ""}};
    for (const Stop& stop : stops) {
        for (size_t at = 0; at < 40; ++at) {
            // Moves the interruption over 40 offsets while the text after it varies between 21 and
            // 37 letters, so the run before and the run after meet a block-wise search at many
            // different alignments and lengths.
            const std::string before(at, 'a'), after(37 - at % 17, 'b');
            const auto r = eml::interpretRtf("{\\rtf1\\ansi " + before + std::string(stop.rtf) + after + "}");
            EXPECT_EQ(r.text, before + std::string(stop.text) + after) << stop.rtf << " at " << at;
        }
        const std::string tail(23, 'c');
        EXPECT_EQ(eml::interpretRtf("{\\rtf1\\ansi " + tail).text, tail); // no closing brace
    }
}

TEST(EmlBodies, AnRtfOnlyItemEndsWhereItsDocumentEnds) {
    // Outlook pads the stored RTF of tasks, contacts, journal entries and notes with NULs after
    // the document's closing brace; none of them is a character of the item's text.
    const std::string rtfText =
        "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Calibri;}}\\f0\\fs22 "
        "Call the plumber\\par\r\n}" +
        std::string(12, '\0');
    const auto packed = rtf::compress({reinterpret_cast<const uint8_t*>(rtfText.data()), rtfText.size()});
    // Neither a plain nor an HTML body is set, so the compressed RTF is the sole source of the
    // item's text.
    pst::Message m;
    str(m.props, pst::tag::MessageClass, "IPM.Task");
    str(m.props, pst::tag::Subject, "Plumber");
    bin(m.props, pst::tag::RtfCompressed, std::string(packed.begin(), packed.end()));
    const std::string out = write(m);
    // The text part holds the line and ends: the delimiter's own line break follows.
    EXPECT_NE(out.find("\r\n\r\nCall the plumber\r\n\r\n--"), std::string::npos) << out;
    // U+FFFD, the replacement character, as raw UTF-8, in quoted-printable and in base64, so the
    // check does not depend on which transfer encoding the writer picks.
    for (const char* replacement : {"\xEF\xBF\xBD", "=EF=BF=BD", "77+9"}) {
        EXPECT_EQ(out.find(replacement), std::string::npos) << out;
    }
}

TEST(EmlMime, QuotedPrintableLinesAndEscapes) {
    // The 200 letters force soft line breaks. After 74 letters the first escape of "é" would fill
    // columns 75 to 77, past the limit of 76, so the break has to come before it.
    std::string text = "a=b \tend  \r\n" + std::string(200, 'x') + "\r\n.dot\r\nFrom here\r\n" +
                       std::string(74, 'y') + "\xC3\xA9\r\n";
    std::string qp = eml::encodeQuotedPrintable(text);
    for (const auto& l : lines(qp))
        EXPECT_LE(l.size(), 76u) << l;
    // White space at the end of a line can be stripped in transit, so the last space is written as
    // =20. The tab and the other space are followed by something visible and stay as they are.
    EXPECT_NE(qp.find("a=3Db \tend =20\r\n"), std::string::npos) << qp;
    // A line consisting of or starting with a dot is special to SMTP, and one starting with "From
    // " is special to mbox files. Escaping the first character keeps both from being altered.
    EXPECT_NE(qp.find("\r\n=2Edot\r\n=46rom here\r\n"), std::string::npos) << qp;
    EXPECT_EQ(qp.find("=\r\nC3"), std::string::npos); // never splits an =XX triplet
}

TEST(EmlMime, FilenameParametersRfc2231AndEncodedWords) {
    eml::HeaderField d("Content-Disposition");
    d.atom("attachment");
    eml::addParameter(d, "filename", "Préstamo año 2014 — résumé final versión.pdf");
    auto line = d.finish();
    ASSERT_TRUE(line);
    // The RFC 2231 form: a numbered section, a star for percent-encoding, then the character set.
    // A section that ended in %C3 would have cut "é" in two, which the next check rules out.
    EXPECT_NE(line->find("filename*0*=utf-8''Pr%C3%A9stamo"), std::string::npos) << *line;
    EXPECT_EQ(line->find("%C3;"), std::string::npos);
    eml::HeaderField plain("Content-Disposition");
    plain.atom("attachment");
    eml::addParameter(plain, "filename", "Q3 \"results\".xlsx");
    // A pure ASCII name needs neither sections nor a character set; a quoted string with
    // backslashes before the inner quotes is enough.
    EXPECT_EQ(*plain.finish(), "Content-Disposition: attachment; filename=\"Q3 \\\"results\\\".xlsx\"\r\n");
}

// The value of an RFC 2231 parameter written in plain numbered sections, put back together.
std::string joinedSections(const std::string& field, const std::string& name) {
    const std::string unfolded = std::regex_replace(field, std::regex("\r\n "), " ");
    // A backslash is matched together with the character after it, so an escaped quote does not
    // end the value. Sections with a star before the "=", the percent-encoded form, do not match
    // at all.
    const std::regex section(name + "\\*([0-9]+)=\"((?:[^\"\\\\]|\\\\.)*)\"");
    std::string value;
    int expected = 0;
    for (auto it = std::sregex_iterator(unfolded.begin(), unfolded.end(), section);
         it != std::sregex_iterator(); ++it) {
        // The numbers must start at 0 and rise by one in the order written; a gap, a repeat or a
        // swap fails here.
        EXPECT_EQ(std::stoi((*it)[1]), expected++) << field;
        value += std::regex_replace((*it)[2].str(), std::regex("\\\\(.)"), "$1");
    }
    return value;
}

TEST(EmlMime, AsciiFileNamesStayPlainAtAnyLength) {
    for (size_t length : {10, 60, 61, 79, 98, 500, 1500}) {
        std::string name;
        // Stops four characters short, so that with ".pdf" the name has exactly the wanted length.
        // For 10 that is six letters and the extension. Spaces and quotes are mixed in so that
        // longer names contain characters that need folding or escaping.
        for (size_t i = 0; name.size() + 4 < length; ++i)
            name += i % 7 == 6 ? ' ' : i % 29 == 28 ? '"' : char('a' + i % 26);
        name += ".pdf";
        eml::HeaderField d("Content-Disposition");
        d.atom("attachment");
        eml::addParameter(d, "filename", name);
        eml::HeaderField t("Content-Type");
        t.atom("application/pdf");
        eml::addEncodedWordParameter(t, "name", name);
        const auto disposition = d.finish(), type = t.finish();
        ASSERT_TRUE(disposition && type) << length;
        for (const std::string& field : {*disposition, *type}) {
            EXPECT_EQ(field.find("=?"), std::string::npos) << field; // no encoded word, quoted or not
            // Plain sections read "filename*0=", with a digit between the star and the "=", so
            // "*=" can come only from a form that names a character set.
            EXPECT_EQ(field.find("*="), std::string::npos) << field; // no charset: the name is plain
        }
        std::string quoted = "\"";
        for (char c : name)
            quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
        quoted += '"';
        // The limit lies between the lengths 60 and 61: the first is still one quoted value, the
        // second is already split into sections.
        if (length <= 60)
            EXPECT_NE(disposition->find("filename=" + quoted), std::string::npos) << *disposition;
        else
            EXPECT_EQ(joinedSections(*disposition, "filename"), name) << *disposition;
        // The form for readers that know no RFC 2231 stays one value while a line can hold it.
        if (length < 800)
            EXPECT_NE(type->find(" name=" + quoted), std::string::npos) << *type;
        else
            EXPECT_EQ(joinedSections(*type, "name"), name) << *type;
    }
}

} // namespace

namespace {

TEST(EmlBodies, ClearSignedEntityIsWrittenByteForByte) {
    // The two spaces after "signed text" are there on purpose: quoted-printable or trimming would
    // change them, and the signature covers the exact bytes.
    const std::string entity = "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; "
                               "micalg=sha-256; boundary=\"s\"\r\n"
                               "\r\n--s\r\nContent-Type: text/plain\r\n\r\nsigned text  "
                               "\r\n--s\r\nContent-Type: application/pkcs7-signature\r\n"
                               "Content-Transfer-Encoding: base64\r\n\r\nAAEC\r\n--s--\r\n";
    auto m = basic();
    str(m.props, pst::tag::MessageClass, "IPM.Note.SMIME.MultipartSigned");
    // The attachment holds a complete MIME entity with its own Content-Type field, not just the
    // signed content.
    m.attachments.push_back(fileAttachment("smime.p7m", entity, "multipart/signed"));
    const std::string out = write(m);
    // The entity's header fields directly continue the message's own, so its Content-Type becomes
    // that of the message. A field or a blank line written between the two would break this.
    EXPECT_TRUE(out.ends_with("MIME-Version: 1.0\r\n" + entity)) << out;
    // basic() also sets a plain body, which must not be written as a part of its own. The text
    // part inside the entity has no charset and so does not match.
    EXPECT_EQ(out.find("Content-Type: text/plain; charset"), std::string::npos);
}

} // namespace
