/*
 * Lists the contents of store files as text or as JSON. Run reads all the words first, then takes
 * the files one by one: CheckPstFile turns away what is no store, ListFile walks the folders into
 * one JSON document, and that document is either written by JsonText or laid out for people by
 * PrintText, so both forms show the same data. Problems go to the error stream while the walk goes
 * on. They also clear the listing's complete flag, from which Run works out the exit status.
 */
#include "cli/list_command.h"

#include "cli/input_check.h"
#include "cli/json_text.h"
#include "cli/options.h"
#include "pst/filetime.h"
#include "pst/store.h"
#include "pst/text/strings.h"

#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

namespace cli {

namespace {

using nlohmann::ordered_json;

// UTF-8 text of a string property, decoded as `convert` decodes it.
std::string Text(const pst::PropertyBag& props, uint16_t id, const pst::text::StringDecoder& decode) {
    const pst::PropValue* v = props.find(id);
    // A missing property and an empty one look the same to the caller, which lets ItemJson fall
    // back from one file name property to the next by testing for empty.
    return v == nullptr ? std::string() : decode(*v);
}

// Gives JSON null, not an empty string, when there is no time that can be shown; OrNone later
// turns that null into a dash.
ordered_json Time(const pst::PropertyBag& props, uint16_t id) {
    auto ft = props.fileTime(id);
    // FILETIME 0 and the "none" value 0x7FFFFFFF... are not times.
    if (!ft || *ft == 0 || *ft >= 0x7FFF'FFFF'0000'0000ULL) {
        return nullptr;
    }
    const int64_t seconds = pst::fileTimeToUnixSeconds(*ft);
    // Years 1 to 9999 only: what ISO 8601 writes with four digits.
    constexpr int64_t kYear1 = -62135596800LL;
    // This bound is the first second of year 10000 and is itself excluded, so 9999-12-31T23:59:59Z
    // is the last time shown.
    constexpr int64_t kYear10000 = 253402300800LL;
    if (seconds < kYear1 || seconds >= kYear10000) {
        return nullptr;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    char text[32];
    // The text is 20 characters and a closing NUL, which fits the 32 bytes; strftime returns 0 if
    // it ever does not fit. gmtime_r fills the caller's tm, so no static buffer is shared.
    if (gmtime_r(&t, &tm) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) {
        return nullptr;
    }
    return std::string(text);
}

ordered_json ItemJson(const pst::Message& m, std::optional<uint32_t> storeCodePage) {
    // One decoder is built from the message's own properties and the store's code page, and it
    // also serves the attachments, whose names are thus read in the code page of their message.
    const pst::text::StringDecoder pages(m.props, storeCodePage);
    ordered_json names = ordered_json::array();
    for (const pst::Attachment& a : m.attachments) {
        // The long name is tried first, then the short one, then the display name.
        std::string name = Text(a.props, pst::tag::AttachLongFilename, pages);
        if (name.empty()) {
            name = Text(a.props, pst::tag::AttachFilename, pages);
        }
        if (name.empty()) {
            name = Text(a.props, pst::tag::DisplayName, pages);
        }
        // A name that is still empty is added all the same, so that names has as many entries as
        // count says.
        names.push_back(name);
    }
    ordered_json item;
    item["message_class"] = Text(m.props, pst::tag::MessageClass, pages);
    item["subject"] = pst::text::subjectText(Text(m.props, pst::tag::Subject, pages));
    item["delivery_time"] = Time(m.props, pst::tag::MessageDeliveryTime);
    item["client_submit_time"] = Time(m.props, pst::tag::ClientSubmitTime);
    item["sender_name"] = Text(m.props, pst::tag::SenderName, pages);
    item["sender_email"] = Text(m.props, pst::tag::SenderEmailAddress, pages);
    // A braced list of pairs that each begin with a string becomes a JSON object, here with the
    // members count and names.
    item["attachments"] = {{"count", m.attachments.size()}, {"names", names}};
    return item;
}

std::string OrNone(const ordered_json& v) {
    return v.is_null() ? std::string("-") : v.get<std::string>();
}

// What ListFile hands to Run. When the file could not be opened, doc is still JSON null and both
// pointers are empty; Run tests for each of these before use.
struct Listing {
    ordered_json doc;
    // Cleared by ListFile when a folder or item fails, and by Run when there were damage warnings.
    bool complete = true;
    std::shared_ptr<std::vector<std::string>> warnings; // the reader's, once the file is read
    std::shared_ptr<size_t> moreWarnings;
};

// Damage that did not stop reading (a checksum that fails, a file shorter than its header says),
// shown once the file is listed; a file damaged all over could otherwise give one per block.
constexpr size_t kMaxWarningLines = 32;

Listing ListFile(const std::string& file, bool withItems, std::optional<uint32_t> codePage,
                 Console& console) {
    Listing listing;
    auto warnings = std::make_shared<std::vector<std::string>>();
    auto more = std::make_shared<size_t>(0);
    // The callback holds its own shares of the list and the counter, so they stay valid for as
    // long as either the reader or the returned Listing needs them.
    auto opened = pst::Store::open(file, [warnings, more](const pst::Error& e) {
        // With 40 warnings, 32 are kept as text and the other 8 are only counted, which bounds
        // both memory and output.
        if (warnings->size() < kMaxWarningLines) {
            warnings->push_back(e.describe());
        } else {
            ++*more;
        }
    });
    if (!opened) {
        // doc has not been touched yet and stays null, which is how Run tells this case from a
        // file that was opened but read in part.
        listing.complete = false;
        return listing;
    }
    listing.warnings = warnings;
    listing.moreWarnings = more;
    pst::Store& store = **opened;
    // The option has to be set before codePage is asked and before the first name is read, or the
    // names and the item decoders would not go by it.
    if (codePage) {
        store.setCodePage(*codePage);
    }
    const std::optional<uint32_t> storeCodePage = store.codePage();
    ordered_json& doc = listing.doc;
    doc["file"] = file;
    doc["store"] = store.displayName();
    doc["format"] = std::string(pst::formatName(store.format()));
    doc["encryption"] = std::string(pst::encryptionName(store.encryption()));
    doc["folders"] = ordered_json::array();

    // Reports a failure and marks the listing incomplete, but does not stop the walk: what else
    // can be read is still listed.
    auto problem = [&](const std::string& what) {
        console.err << "tarnwick: " << file << ": " << what << "\n";
        listing.complete = false;
    };
    auto root = store.rootFolder();
    if (!root) {
        problem("no folders can be read: " + root.error().describe());
        return listing;
    }
    // Parents before children, each folder's subfolders in table order.
    struct Pending {
        uint32_t nid;
        std::string path;
    };
    // The folders still to visit, used as a stack. The top has the empty path, which PrintText
    // shows under a label of its own.
    std::vector<Pending> pending{{root->nid, ""}};
    while (!pending.empty()) {
        const Pending folder = std::move(pending.back());
        pending.pop_back();
        ordered_json entry;
        entry["path"] = folder.path;
        auto contents = store.contents(folder.nid);
        // There is no early exit here: the folder is still listed, with 0 items, and its
        // subfolders are still tried.
        if (!contents) {
            problem("folder \"" + folder.path + "\": " + contents.error().describe());
        }
        entry["items"] = contents ? contents->size() : 0;
        if (withItems) {
            entry["item_list"] = ordered_json::array();
            for (uint32_t nid : contents ? *contents : std::vector<uint32_t>{}) {
                auto message = store.message(nid);
                if (!message) {
                    problem("folder \"" + folder.path + "\": " + message.error().describe());
                    // The error takes the item's place in the list, so item_list keeps the order
                    // and length of the folder's contents. PrintText looks for this member before
                    // it reads the others, which such an entry lacks.
                    entry["item_list"].push_back({{"error", message.error().describe()}});
                    continue;
                }
                entry["item_list"].push_back(ItemJson(*message, storeCodePage));
            }
        }
        doc["folders"].push_back(std::move(entry));
        auto subfolders = store.subfolders(folder.nid);
        if (!subfolders) {
            problem("subfolders of \"" + folder.path + "\": " + subfolders.error().describe());
            continue;
        }
        // Pushed last to first, because the stack gives back the newest entry first. With
        // subfolders A and B, B is pushed and then A; A is popped next, and everything below A is
        // listed before B.
        for (auto it = subfolders->rbegin(); it != subfolders->rend(); ++it) {
            pending.push_back({it->nid, folder.path.empty() ? it->name : folder.path + "\\" + it->name});
        }
    }
    return listing;
}

// Relies on the members ListFile and ItemJson set: get throws if one has another type. Only
// item_list may be absent, when items were not asked for.
void PrintText(const ordered_json& doc, std::ostream& out) {
    out << doc["file"].get<std::string>() << "\n";
    const std::string store = doc["store"].get<std::string>();
    out << "  store: " << (store.empty() ? "(no name)" : store) << "\n";
    out << "  format: " << doc["format"].get<std::string>()
        << ", encryption: " << doc["encryption"].get<std::string>() << "\n";
    for (const ordered_json& folder : doc["folders"]) {
        const std::string path = folder["path"].get<std::string>();
        const size_t items = folder["items"].get<size_t>();
        out << "  " << (path.empty() ? "(top of personal folders)" : path) << "  [" << items
            << (items == 1 ? " item]" : " items]") << "\n";
        if (!folder.contains("item_list")) {
            continue;
        }
        for (const ordered_json& item : folder["item_list"]) {
            if (item.contains("error")) {
                out << "      (unreadable: " << item["error"].get<std::string>() << ")\n";
                continue;
            }
            out << "      " << item["message_class"].get<std::string>() << "  \""
                << item["subject"].get<std::string>() << "\"\n";
            out << "        delivered " << OrNone(item["delivery_time"]) << ", submitted "
                << OrNone(item["client_submit_time"]) << "\n";
            const std::string name = item["sender_name"].get<std::string>();
            const std::string email = item["sender_email"].get<std::string>();
            out << "        from " << (name.empty() && email.empty() ? "-" : name)
                << (email.empty() ? "" : " <" + email + ">") << "\n";
            const ordered_json& att = item["attachments"];
            out << "        attachments: " << att["count"].get<size_t>();
            for (const ordered_json& n : att["names"]) {
                // The first name is known by its address, which works because n is a reference
                // into the array itself. Two names come out as (a.txt, b.doc); with none, neither
                // bracket is printed.
                out << (&n == &att["names"].front() ? " (" : ", ") << n.get<std::string>();
            }
            out << (att["names"].empty() ? "" : ")") << "\n";
        }
    }
}

} // namespace

const char* ListCommand::Help() {
    return R"(Usage: tarnwick list FILE... [--items] [--json]

Shows what Outlook data files (.pst, .ost) hold: the store's name, its format (ANSI, Unicode,
Unicode-4K) and encryption (none, permute, cyclic), and every folder below the top of the
personal folders with its path and number of items. Files are recognised by their content.

Options:
  --items     also list each item: message class, subject, delivery and submit time (UTC,
              ISO 8601), sender, and the number and names of its attachments
  --codepage CP
              read the 8-bit strings of ANSI files that name no code page of their own
              (folder and store names, items without code-page properties) in code page CP:
              a number (932) or a name (cp932, windows-1251, shift_jis); without it the code
              page is learnt from the items of the file
  --json      print one JSON document per file, one per line:
              {"file", "store", "format", "encryption",
               "folders": [{"path", "items", "item_list": [...]}]}
              where "path" joins folder names with a backslash from the top of the personal
              folders (the top itself is ""), parents before children
  -h, --help  show this help

On a terminal, names and texts read from a file show their control characters (C0, DEL, C1,
bidi embeddings, overrides and isolates) as \uXXXX and stray bytes as \udcXX instead of
obeying them (JSON stays the same JSON); a pipe or a file gets them as they are.

Exit status: 0 every file read whole; 1 some folder or item could not be read; 2 bad usage, or
a file that is missing, not a PST file, or unreadable.
)";
}

// The whole command line is read before the first file is touched, so a bad option after the file
// names still ends the run with nothing listed. Words are taken in order: --help counts only if no
// bad word came before it.
int ListCommand::Run(std::span<const std::string> args, Console& console) {
    bool items = false;
    bool json = false;
    std::optional<uint32_t> codePage;
    std::vector<std::string> files;
    ArgReader reader(args);
    while (reader.More()) {
        const std::string word = reader.Next();
        if (word == "--items") {
            items = true;
        } else if (reader.Is(word, "--codepage")) {
            const auto cp = CodePageOption(reader.Value(word, "--codepage"));
            if (!cp) {
                console.err << "tarnwick list: " << cp.error() << "\n"
                            << "Try 'tarnwick list --help'.\n";
                return kExitUsage;
            }
            // One code page holds for all the files, and the last one given wins.
            codePage = *cp;
        } else if (word == "--json") {
            json = true;
        } else if (word == "-h" || word == "--help") {
            console.out << Help();
            return kExitOk;
        } else if (reader.IsOption(word)) {
            console.err << "tarnwick list: unknown option " << word << "\n"
                        << "Try 'tarnwick list --help'.\n";
            return kExitUsage;
        } else {
            files.push_back(word);
        }
    }
    if (files.empty()) {
        console.err << "tarnwick list: no file given\n"
                    << "Try 'tarnwick list --help'.\n";
        return kExitUsage;
    }
    // Holds the worst result so far. A file that cannot be used sets kExitUsage, and later files
    // are still listed but cannot lower it.
    int code = kExitOk;
    for (const std::string& file : files) {
        if (auto bad = CheckPstFile(file)) {
            console.err << "tarnwick: " << file << ": " << *bad << "\n";
            code = kExitUsage;
            continue;
        }
        Listing listing = ListFile(file, items, codePage, console);
        // Printed only now because the walk as well as the opening may have added to the list.
        if (listing.warnings) {
            for (const std::string& w : *listing.warnings) {
                console.err << "tarnwick: " << file << ": damaged: " << w << "\n";
            }
            if (*listing.moreWarnings > 0) {
                console.err << "tarnwick: " << file << ": damaged: and " << *listing.moreWarnings
                            << " more of the same kind\n";
            }
            // Damage counts as not read whole, even if every folder and item came out: the exit
            // status is then kExitItemErrors.
            listing.complete = listing.complete && listing.warnings->empty();
        }
        if (listing.doc.is_null()) {
            console.err << "tarnwick: " << file << ": cannot be read\n";
            code = kExitUsage;
            continue;
        }
        if (json) {
            // The negative indent keeps each document on one line, so a reader can take the output
            // line by line.
            console.out << JsonText(listing.doc, -1) << "\n";
        } else {
            PrintText(listing.doc, console.out);
        }
        if (!listing.complete && code == kExitOk) {
            code = kExitItemErrors;
        }
    }
    return code;
}

} // namespace cli
