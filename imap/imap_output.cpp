/*
 * Turns the folders and items of a mail store into mailboxes and messages, which writer_ sends.
 * BeginFolder maps a folder's path to mailbox levels and sets the label, mailbox key and counter
 * that Save uses for each item, so it must succeed before Save is called; EndFolder then collects
 * the failures the writer reports. Names given to folders are remembered in levels_ and taken_, so
 * a folder met again, or as the parent of another, keeps its mailbox.
 */
#include "imap/imap_output.h"

#include "container/duplicate_index.h"
#include "container/message_buffer.h"
#include "container/message_file.h"
#include "container/outputs.h"

#include <ctime>
#include <unistd.h>

namespace imap {

namespace fs = std::filesystem;

namespace {

// Folds ASCII letters only; used to treat names such as "Work" and "work" as the same when looking
// for clashes.
std::string Fold(const std::string& name) {
    std::string out(name);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return out;
}


// Neither failed nor duplicate means that the message counts as saved.
engine::OutputSaved Result(std::string name, bool failed, bool duplicate, std::string why = {}) {
    engine::OutputSaved out;
    out.failed = failed;
    out.duplicate = duplicate;
    out.name = std::move(name);
    out.why = std::move(why);
    return out;
}

} // namespace

ImapOutput::ImapOutput(WriterOptions options, std::atomic<int>& running)
    : writer_(options, running), url_(options.connect.account.Url()),
      prefixed_(!options.connect.account.prefix.empty()), skipDuplicates_(options.skipDuplicates) {}

// Start can fail, which a constructor could not return as an Error, so callers get an output only
// after its writer has started.
std::expected<std::unique_ptr<ImapOutput>, Error> ImapOutput::Make(WriterOptions options, std::atomic<int>& running) {
    auto output = std::make_unique<ImapOutput>(std::move(options), running);
    if (auto started = output->writer_.Start(); !started) {
        return std::unexpected(started.error());
    }
    return output;
}

// Splits `display` at backslashes and drops the first name, the store's own. Without a prefix,
// "Store\Inbox\Work" gives "INBOX" and "Work", if LevelName leaves the names as they are; with a
// prefix, "Inbox" keeps its spelling.
std::vector<std::string> ImapOutput::Levels(const std::string& fileDirectory, const std::string& display) {
    std::vector<std::string> names;
    // Yields at least one name even for an empty text, so front() and begin() + 1 below are valid.
    for (size_t at = 0;;) {
        const size_t next = display.find('\\', at);
        names.push_back(display.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) {
            break;
        }
        at = next + 1;
    }
    // The store's own name: the folder of its top-level items when no prefix holds them.
    std::vector<std::string> source(names.begin() + 1, names.end());
    if (source.empty() && !prefixed_) {
        source.push_back(names.front());
    }
    std::vector<std::string> levels;
    // Keys are built from the source names, not the mailbox names, so two folders whose mailbox
    // names would clash still have separate entries. `parent` is the key one level up, under which
    // taken_ holds the names of the siblings.
    std::string key = fileDirectory + '\n';
    std::string parent = key;
    for (size_t i = 0; i < source.size(); ++i) {
        key += source[i] + '\\';
        // A known level brings its whole path along, so a subfolder follows its parent even where
        // that was renamed to "Work (2)".
        if (auto it = levels_.find(key); it != levels_.end()) {
            levels = it->second;
            parent = key;
            continue;
        }
        std::string base = writer_.LevelName(source[i]);
        // The account's own Inbox takes the store's Inbox, where no prefix sets the upload apart.
        if (!prefixed_ && i == 0 && Fold(base) == "inbox") {
            base = "INBOX";
        }
        std::set<std::string>& taken = taken_[parent];
        std::string name = base;
        // The first folder keeps its name; siblings that fold to the same name get " (2)", " (3)"
        // and so on.
        for (unsigned n = 2; taken.contains(Fold(name)); ++n) {
            name = base + " (" + std::to_string(n) + ")";
        }
        taken.insert(Fold(name));
        levels.push_back(name);
        levels_[key] = levels;
        parent = key;
    }
    return levels;
}

// An empty result means that the mailbox could not be opened; the reason is added to problems_.
std::string ImapOutput::BeginFolder(const std::string& fileDirectory, const std::string& display,
                                    const std::function<std::string()>&) {
    const std::vector<std::string> levels = Levels(fileDirectory, display);
    if (auto opened = writer_.Open(levels); !opened) {
        problems_.push_back(display + ": " + opened.error().text);
        return {};
    }
    label_ = url_;
    for (const std::string& level : levels) {
        label_ += '/' + level;
    }
    // Limits the copy counts in Save to this mailbox.
    mailboxKey_ = writer_.WireName(levels);
    appended_ = 0;
    return label_;
}

engine::OutputSaved ImapOutput::Save(mailstore::Item& item, const std::string&, double oleDate) {
    // Counts every item offered, failed and duplicate ones too, so the number is the item's
    // position in the folder.
    const std::string name = label_ + " message " + std::to_string(++appended_);
    // After a fatal error the remaining items fail at once with its reason, without being
    // composed.
    if (const auto& fatal = writer_.Fatal()) {
        return Result(name, true, false, fatal->text);
    }
    // Composed once, whole in memory: an APPEND announces the message's size before its bytes.
    const auto composed = container::ComposeInto(item, buffer_, true);
    if (composed.failed) {
        return Result(name, true, false, composed.why);
    }
    Message message;
    message.bytes.reserve(buffer_.size());
    (void)buffer_.ForEach([&](std::string_view piece) {
        message.bytes.append(piece);
        return true;
    });
    const container::MessageFacts facts = buffer_.Facts();
    // seen_ is not reset between folders, so a message already met in another folder is a
    // duplicate too.
    if (skipDuplicates_) {
        const std::string key = container::DuplicateIndex::Key(facts.digest, facts.messageId);
        if (!seen_.insert(key).second) {
            return Result(name, false, true);
        }
    }
    // The n-th copy of these bytes in this mailbox: the same key for the same item when the run is
    // started again with the same arguments, and a key of its own for each copy of a message.
    const uint32_t copy = ++occurrences_[mailboxKey_ + '\n' + facts.digest];
    // The second copy of the same bytes in a mailbox gets the digest followed by ".2".
    message.key = facts.digest + "." + std::to_string(copy);
    message.messageId = facts.messageId;
    message.digest = facts.digest;
    message.name = name;
    message.date = ImapDate(container::ContainerTime(oleDate));
    const mailstore::ItemMarks marks = item.Marks();
    if (marks.read) {
        message.flags.emplace_back("\\Seen");
    }
    if (marks.answered) {
        message.flags.emplace_back("\\Answered");
    }
    if (marks.flagged) {
        message.flags.emplace_back("\\Flagged");
    }
    if (marks.draft) {
        message.flags.emplace_back("\\Draft");
    }
    if (marks.forwarded) {
        // A keyword rather than a system flag, hence no backslash.
        message.flags.emplace_back("$Forwarded");
    }
    // The message is moved away here; the results below use the separate copy of its name.
    const Outcome outcome = writer_.Append(std::move(message));
    switch (outcome.fate) {
    case Fate::Sent:
    case Fate::AlreadyThere:
        return Result(name, false, false);
    case Fate::Duplicate:
        return Result(name, false, true);
    case Fate::Failed:
        break;
    }
    return Result(name, true, false, outcome.why);
}

// Joins the outcomes into one count and one text of the form "name: why; name: why".
engine::OutputLost ImapOutput::EndFolder() {
    engine::OutputLost lost;
    for (const Outcome& failed : writer_.EndMailbox()) {
        ++lost.items;
        lost.why += (lost.why.empty() ? "" : "; ") + failed.name + ": " + failed.why;
    }
    label_.clear();
    return lost;
}

void ImapOutput::EmptyFolder(const std::string& fileDirectory, const std::string& display) {
    // The store's top folder is no mailbox of its own when it holds nothing.
    if (writer_.Fatal() || display.find('\\') == std::string::npos) {
        return;
    }
    // Goes through Levels as BeginFolder does, so a subfolder met later lands below this same
    // mailbox.
    if (auto made = writer_.Create(Levels(fileDirectory, display)); !made) {
        problems_.push_back(display + ": " + made.error().text);
    }
}

} // namespace imap
