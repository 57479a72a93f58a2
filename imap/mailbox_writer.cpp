#include "imap/mailbox_writer.h"

#include "container/folder_names.h"
#include "container/message_file.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <nettle/sha2.h>
#include <thread>

namespace imap {

namespace {

std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = char(c - 'a' + 'A');
        }
    }
    return out;
}

bool StartsNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && Upper(text.substr(0, prefix.size())) == prefix;
}

// The words inside the first parenthesised list of `text`.
std::vector<std::string> ParenWords(std::string_view text) {
    std::vector<std::string> words;
    const size_t open = text.find('(');
    const size_t close = text.find(')', open == std::string_view::npos ? 0 : open);
    if (open == std::string_view::npos || close == std::string_view::npos) {
        return words;
    }
    std::string_view list = text.substr(open + 1, close - open - 1);
    while (!list.empty()) {
        const size_t space = list.find(' ');
        if (space != 0) {
            words.emplace_back(list.substr(0, space));
        }
        list = space == std::string_view::npos ? std::string_view() : list.substr(space + 1);
    }
    return words;
}

uint32_t Number(std::string_view text) {
    uint32_t n = 0;
    (void)std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
}

// A Message-ID as the containers compare them: no blanks, no controls.
std::string Compact(std::string_view value) {
    std::string out;
    for (const char c : value) {
        if (static_cast<unsigned char>(c) > 0x20 && c != 0x7f) {
            out += c;
        }
    }
    return out;
}

// SHA-256 of `bytes` in lower-case hex, as the containers give a message's digest.
std::string Sha256Hex(std::string_view bytes) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const uint8_t b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// Whether an untagged response is a FETCH ("12 FETCH (...").
bool IsFetch(std::string_view text) {
    const size_t space = text.find(' ');
    return space != std::string_view::npos && StartsNoCase(text.substr(space + 1), "FETCH (");
}

// The number a FETCH response gives for the data item `name` (UID, RFC822.SIZE); nullopt when
// the response holds none. Literals stand as "{n}" in the text, so their bytes cannot mislead.
std::optional<uint64_t> FetchNumber(std::string_view text, std::string_view name) {
    const size_t open = text.find('(');
    if (open == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string upper = Upper(text);
    const std::string wanted = Upper(name) + " ";
    for (size_t at = upper.find(wanted, open); at != std::string::npos; at = upper.find(wanted, at + 1)) {
        if (upper[at - 1] != '(' && upper[at - 1] != ' ') {
            continue;
        }
        uint64_t n = 0;
        const char* first = text.data() + at + wanted.size();
        const auto [end, ec] = std::from_chars(first, text.data() + text.size(), n);
        if (ec == std::errc() && end != first) {
            return n;
        }
    }
    return std::nullopt;
}

// The UIDs an APPENDUID code (RFC 4315) gives `count` appended messages, in their order; 0 for
// each where the code is missing or does not match the count.
std::vector<uint32_t> AppendedUids(std::string_view code, size_t count) {
    std::vector<uint32_t> uids;
    if (StartsNoCase(code, "APPENDUID ")) {
        std::string_view set = code.substr(10);
        const size_t space = set.find(' ');
        set = space == std::string_view::npos ? std::string_view() : set.substr(space + 1);
        while (!set.empty() && uids.size() <= count) {
            const size_t comma = set.find(',');
            const std::string_view range = set.substr(0, comma);
            const size_t colon = range.find(':');
            uint32_t first = Number(range.substr(0, colon));
            uint32_t last = colon == std::string_view::npos ? first : Number(range.substr(colon + 1));
            if (first > last) {
                std::swap(first, last);
            }
            for (uint64_t uid = first; first > 0 && uid <= last && uids.size() <= count; ++uid) {
                uids.push_back(uint32_t(uid));
            }
            set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
        }
    }
    if (uids.size() != count) {
        uids.assign(count, 0);
    }
    return uids;
}

bool OverQuota(const Completion& c) {
    if (StartsNoCase(c.code, "OVERQUOTA")) {
        return true;
    }
    // Servers older than RFC 5530 say it in words only.
    const std::string text = Upper(c.text);
    return (c.code.empty() || StartsNoCase(c.code, "ALERT")) &&
           (text.find("QUOTA EXCEEDED") != std::string::npos || text.find("OVER QUOTA") != std::string::npos);
}

} // namespace

std::string ImapDate(int64_t unixSeconds) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t when = std::time_t(unixSeconds);
    std::tm tm{};
    ::localtime_r(&when, &tm);
    const long offset = tm.tm_gmtoff / 60;
    const long magnitude = offset < 0 ? -offset : offset;
    char text[64];
    std::snprintf(text, sizeof text, "%02d-%s-%04d %02d:%02d:%02d %c%02ld%02ld", tm.tm_mday, kMonths[tm.tm_mon % 12],
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+', magnitude / 60,
                  magnitude % 60);
    return text;
}

MailboxWriter::MailboxWriter(WriterOptions options, std::atomic<int>& running)
    : options_(std::move(options)), running_(running) {}

MailboxWriter::~MailboxWriter() {
    if (!fatal_) {
        for (auto& lane : extra_) {
            (void)lane->Command("LOGOUT");
        }
        if (connection_) {
            (void)connection_->Command("LOGOUT");
        }
    }
}

Connection* MailboxWriter::LaneConnection(size_t lane) const {
    return lane == 0 ? connection_.get() : lane <= extra_.size() ? extra_[lane - 1].get() : nullptr;
}

void MailboxWriter::OpenLanes() {
    // The first connection proved the account and the server: one more that cannot be made
    // only leaves fewer lanes, and is tried again at the next mailbox.
    const size_t wanted = std::clamp<size_t>(options_.connections, 1, 16) - 1;
    while (connection_ && extra_.size() < wanted && running_.load() != 0) {
        auto opened = Connection::Open(options_.connect);
        if (!opened) {
            break;
        }
        extra_.push_back(std::move(*opened));
    }
}

std::expected<void, Error> MailboxWriter::Start() {
    auto opened = Connection::Open(options_.connect);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    connection_ = std::move(*opened);
    // The hierarchy separator of the personal namespace.
    auto listed = connection_->Command("LIST \"\" \"\"");
    if (!listed) {
        return std::unexpected(listed.error());
    }
    for (const Untagged& u : connection_->TakeUntagged()) {
        if (!StartsNoCase(u.text, "LIST ")) {
            continue;
        }
        const size_t close = u.text.find(')');
        if (close == std::string::npos) {
            continue;
        }
        std::string_view rest = std::string_view(u.text).substr(close + 1);
        if (rest.starts_with(" \"") && rest.size() >= 4) {
            separator_ = rest[2] == '\\' ? rest[3] : rest[2];
        }
    }
    return {};
}

std::string MailboxWriter::LevelName(const std::string& level) const {
    std::string out;
    for (const char c : level) {
        const auto u = static_cast<unsigned char>(c);
        // The separator would make levels of its own; wildcards confuse LIST; controls are refused.
        if (c == separator_ || c == '*' || c == '%' || u < 0x20 || u == 0x7f) {
            out += '_';
        } else {
            out += c;
        }
    }
    // Leading and trailing blanks vanish in many clients, a leading dot or tilde is a file-system
    // path on some servers.
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) {
        out.pop_back();
    }
    const size_t first = out.find_first_not_of(" \t");
    out = first == std::string::npos ? std::string() : out.substr(first);
    if (out.empty()) {
        out = "_";
    } else if (out[0] == '.' || out[0] == '~') {
        out[0] = '_';
    }
    return out;
}

std::string MailboxWriter::WireName(const std::vector<std::string>& levels) const {
    std::string name;
    auto add = [&](const std::string& level) {
        if (!name.empty()) {
            name += separator_;
        }
        name += connection_ && connection_->Utf8Names() ? level : container::ImapUtf7(level);
    };
    for (const std::string& level : options_.connect.account.prefix) {
        add(LevelName(level));
    }
    for (const std::string& level : levels) {
        add(level);
    }
    return name.empty() ? std::string("INBOX") : name;
}

std::expected<void, Error> MailboxWriter::Create(const std::vector<std::string>& levels) {
    if (fatal_) {
        return std::unexpected(*fatal_);
    }
    // Each level above too: not every server makes the levels above a name it creates.
    const size_t prefix = options_.connect.account.prefix.size();
    for (size_t depth = (prefix > 0 ? 0 : 1); depth <= levels.size(); ++depth) {
        if (prefix == 0 && depth == 0) {
            continue;
        }
        const std::vector<std::string> upper(levels.begin(), levels.begin() + std::ptrdiff_t(depth));
        const std::string name = WireName(upper);
        if (Upper(name) == "INBOX" || created_.contains(name)) {
            continue;
        }
        const auto quoted = Connection::Quoted(name);
        if (!quoted) {
            return std::unexpected(Error{ErrorKind::Refused, "the mailbox name holds a line break"});
        }
        for (int attempt = 0;; ++attempt) {
            auto made = connection_ ? connection_->Command("CREATE " + *quoted)
                                    : std::expected<Completion, Error>(std::unexpected(Error{ErrorKind::Network, "not connected"}));
            if (made) {
                (void)connection_->TakeUntagged();
                if (made->status != "OK" && !StartsNoCase(made->code, "ALREADYEXISTS") && depth == levels.size()) {
                    // Perhaps there already under a code this server does not give: LIST tells.
                    auto listed = connection_->Command("LIST \"\" " + *quoted);
                    bool there = false;
                    if (listed) {
                        for (const Untagged& u : connection_->TakeUntagged()) {
                            there = there || StartsNoCase(u.text, "LIST ");
                        }
                    }
                    if (!there) {
                        return std::unexpected(Error{ErrorKind::Refused, "the server refused to make mailbox " + name +
                                                                             ": " + Said(*made)});
                    }
                }
                created_.insert(name);
                break;
            }
            if (attempt > 0 || !Recover(made.error())) {
                return std::unexpected(fatal_ ? *fatal_ : made.error());
            }
        }
    }
    return {};
}

std::expected<void, Error> MailboxWriter::Open(const std::vector<std::string>& levels) {
    if (auto made = Create(levels); !made) {
        return made;
    }
    levels_ = levels;
    mailbox_ = WireName(levels);
    journal_.reset();
    onServer_.clear();
    for (int attempt = 0;; ++attempt) {
        auto selected = Select();
        if (selected) {
            OpenLanes();
            return {};
        }
        if (selected.error().kind != ErrorKind::Network || attempt > 0 || !Recover(selected.error())) {
            return std::unexpected(fatal_ ? *fatal_ : selected.error());
        }
        if (journal_) {
            return {}; // Recover selected it
        }
    }
}

std::expected<void, Error> MailboxWriter::Select() {
    const auto quoted = Connection::Quoted(mailbox_);
    auto selected = connection_->Command("SELECT " + quoted.value_or("INBOX"));
    if (!selected) {
        return std::unexpected(selected.error());
    }
    if (selected->status != "OK") {
        (void)connection_->TakeUntagged();
        return std::unexpected(Error{ErrorKind::Refused, "the server refused to open mailbox " + mailbox_ + ": " +
                                                             Said(*selected)});
    }
    uint32_t validity = 0;
    exists_ = 0;
    permanentFlags_.reset();
    for (const Untagged& u : connection_->TakeUntagged()) {
        if (StartsNoCase(u.text, "OK [UIDVALIDITY ")) {
            validity = Number(std::string_view(u.text).substr(16));
        } else if (StartsNoCase(u.text, "OK [PERMANENTFLAGS ")) {
            permanentFlags_ = ParenWords(u.text);
        } else if (const size_t space = u.text.find(' ');
                   space != std::string::npos && Upper(u.text.substr(space + 1)) == "EXISTS") {
            exists_ = Number(u.text);
        }
    }
    if (!journal_ || validity != uidValidity_) {
        uidValidity_ = validity;
        auto journal = Journal::Open(options_.connect.account.Identity(), mailbox_, validity);
        if (!journal) {
            return std::unexpected(Error{ErrorKind::Refused, journal.error()});
        }
        journal_.emplace(std::move(*journal));
        used_.clear();
        added_.clear();
        if (journal_->AnyPending()) {
            // An earlier run ended with messages on their way. The server may still be taking
            // a batch that reached it whole (a batch is stored at its end, all at once): it is
            // let finish before the mailbox is asked what it holds, or it would be sent twice.
            for (int quiet = 0, round = 0; quiet < 2 && round < 30 && running_.load() != 0; ++round) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                auto noop = connection_->Command("NOOP");
                if (!noop) {
                    return std::unexpected(noop.error());
                }
                const uint32_t before = exists_;
                for (const Untagged& u : connection_->TakeUntagged()) {
                    if (const size_t space = u.text.find(' ');
                        space != std::string::npos && Upper(u.text.substr(space + 1)) == "EXISTS") {
                        exists_ = Number(u.text);
                    }
                }
                quiet = exists_ == before ? quiet + 1 : 0;
            }
        }
        // What the mailbox holds, once: a message on its way when the connection breaks is
        // known to have arrived by a count above this.
        return LearnMessageIds();
    }
    return {};
}

std::expected<void, Error> MailboxWriter::LearnMessageIds() {
    onServer_.clear();
    withoutId_.clear();
    heldDigests_.clear();
    matched_.clear();
    if (exists_ == 0) {
        return {};
    }
    // Where duplicates are skipped, a message without Message-ID can only be told by its bytes:
    // the sizes pick the few that could be it, whose bytes are fetched only when one comes.
    auto fetched = connection_->Command(options_.skipDuplicates
                                            ? "FETCH 1:* (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])"
                                            : "FETCH 1:* (BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])");
    if (!fetched) {
        journal_.reset(); // asked again once the connection is back
        return std::unexpected(fetched.error());
    }
    for (const Untagged& u : connection_->TakeUntagged()) {
        if (!IsFetch(u.text)) {
            continue;
        }
        std::string id;
        for (const std::string& header : u.literals) {
            id = Compact(container::HeaderValue(header, "Message-ID"));
        }
        if (!id.empty()) {
            ++onServer_[id];
        } else if (options_.skipDuplicates) {
            const auto uid = FetchNumber(u.text, "UID");
            const auto size = FetchNumber(u.text, "RFC822.SIZE");
            if (uid && size && *uid > 0 && *uid <= UINT32_MAX) {
                withoutId_[*size].push_back(uint32_t(*uid));
            }
        }
    }
    return {};
}

std::expected<bool, Error> MailboxWriter::HeldWithoutId(const Message& message) {
    const auto candidates = withoutId_.find(message.bytes.size());
    if (candidates == withoutId_.end()) {
        return false;
    }
    const std::string digest = message.digest.empty() ? Sha256Hex(message.bytes) : message.digest;
    for (const uint32_t uid : candidates->second) {
        if (matched_.contains(uid)) {
            continue;
        }
        auto known = heldDigests_.find(uid);
        if (known == heldDigests_.end()) {
            if (!connection_) {
                return std::unexpected(Error{ErrorKind::Network, "not connected"});
            }
            auto fetched = connection_->Command("UID FETCH " + std::to_string(uid) + " (BODY.PEEK[])");
            if (!fetched) {
                return std::unexpected(fetched.error());
            }
            // A message gone since (expunged by another client) matches nothing.
            std::string held;
            for (const Untagged& u : connection_->TakeUntagged()) {
                if (IsFetch(u.text) && FetchNumber(u.text, "UID") == uid && u.literals.size() == 1) {
                    held = Sha256Hex(u.literals.front());
                }
            }
            known = heldDigests_.emplace(uid, std::move(held)).first;
        }
        if (known->second == digest) {
            matched_.insert(uid);
            return true;
        }
    }
    return false;
}

std::vector<std::string> MailboxWriter::AllowedFlags(const std::vector<std::string>& wanted) const {
    if (!permanentFlags_) {
        return wanted;
    }
    const bool anyKeyword = std::ranges::find(*permanentFlags_, "\\*") != permanentFlags_->end();
    std::vector<std::string> allowed;
    for (const std::string& flag : wanted) {
        const bool listed = std::ranges::any_of(*permanentFlags_, [&](const std::string& p) { return Upper(p) == Upper(flag); });
        if (listed || (anyKeyword && !flag.starts_with('\\'))) {
            allowed.push_back(flag);
        }
    }
    return allowed;
}

Outcome MailboxWriter::Append(Message message) {
    Outcome out{Fate::Failed, message.name, {}};
    if (fatal_ || !journal_) {
        out.why = fatal_ ? fatal_->text : "no mailbox is open";
        return out;
    }
    if (journal_->Confirmed(message.key)) {
        out.fate = Fate::AlreadyThere;
        return out;
    }
    const bool pending = journal_->Pending(message.key);
    const bool ask = options_.skipDuplicates || journal_->Fresh() || pending;
    if (ask && !message.messageId.empty()) {
        const uint32_t held = onServer_[message.messageId];
        uint32_t& used = used_[message.messageId];
        if (used < held) {
            ++used;
            if (pending || (journal_->Fresh() && !options_.skipDuplicates)) {
                // Put there by a run that did not live to record it: not sent again.
                journal_->MarkConfirmed(message.key, 0);
                out.fate = Fate::AlreadyThere;
            } else {
                out.fate = Fate::Duplicate;
            }
            return out;
        }
    }
    if (options_.skipDuplicates && message.messageId.empty()) {
        for (int attempt = 0;; ++attempt) {
            const auto held = HeldWithoutId(message);
            if (held) {
                if (*held) {
                    out.fate = Fate::Duplicate;
                    return out;
                }
                break;
            }
            // The connection broke while asking: made again (what was in flight settled), asked once more.
            if (attempt > 0 || !Recover(held.error())) {
                out.why = fatal_ ? fatal_->text : held.error().text;
                return out;
            }
        }
    }
    if (const std::string limit = connection_ ? connection_->Value("APPENDLIMIT") : std::string(); !limit.empty()) {
        if (const uint64_t max = Number(limit); max > 0 && message.bytes.size() > max) {
            out.why = "the message has " + std::to_string(message.bytes.size()) + " bytes, more than the server takes (" +
                      limit + ")";
            return out;
        }
    }
    message.flags = AllowedFlags(message.flags);
    journal_->MarkPending(message.key);
    batchBytes_ += message.bytes.size();
    batch_.push_back(std::move(message));
    if (!Batching() || batch_.size() >= options_.batch || batchBytes_ >= options_.batchBytes) {
        Flush();
    }
    out.fate = Fate::Sent;
    return out;
}

bool MailboxWriter::Batching() const {
    return options_.batch > 1 && connection_ && connection_->Has("MULTIAPPEND") && connection_->Has("LITERAL+");
}

void MailboxWriter::Flush() {
    if (batch_.empty()) {
        return;
    }
    std::vector<Message> batch;
    batch.swap(batch_);
    batchBytes_ = 0;
    Dispatch(std::move(batch));
    while (!fatal_ && (inFlightMessages_ > options_.window || inFlightBytes_ > options_.windowBytes)) {
        Settle();
    }
    if (fatal_) {
        FailInFlight(fatal_->text);
    }
}

void MailboxWriter::FailInFlight(const std::string& why) {
    // Ended by the server: what was on its way is lost with it.
    for (const Message& m : batch_) {
        failures_.push_back({Fate::Failed, m.name, why});
    }
    batch_.clear();
    batchBytes_ = 0;
    while (!inFlight_.empty()) {
        for (const Message& m : inFlight_.front().messages) {
            failures_.push_back({Fate::Failed, m.name, why});
        }
        inFlight_.pop_front();
    }
    inFlightMessages_ = 0;
    inFlightBytes_ = 0;
}

void MailboxWriter::Dispatch(std::vector<Message> messages) {
    // What a batch's command would carry beyond one server transaction goes as commands of its own.
    const size_t most = Batching() ? std::max<size_t>(options_.batch, 1) : 1;
    for (size_t at = 0; at < messages.size(); at += most) {
        InFlight flight;
        for (size_t i = at; i < std::min(messages.size(), at + most); ++i) {
            inFlightBytes_ += messages[i].bytes.size();
            flight.messages.push_back(std::move(messages[i]));
        }
        inFlightMessages_ += flight.messages.size();
        flight.lane = nextLane_++ % (1 + extra_.size());
        inFlight_.push_back(std::move(flight));
        Send(inFlight_.back());
    }
}

void MailboxWriter::Send(InFlight& flight) {
    flight.tag.clear();
    Connection* const connection = LaneConnection(flight.lane);
    if (connection == nullptr || flight.messages.empty()) {
        return;
    }
    auto words = [](const Message& m) {
        std::string text = "(";
        for (size_t i = 0; i < m.flags.size(); ++i) {
            text += (i > 0 ? " " : "") + m.flags[i];
        }
        return text + ") \"" + m.date + "\"";
    };
    const std::string head = "APPEND " + Connection::Quoted(mailbox_).value_or("INBOX");
    std::expected<std::string, Error> tag;
    if (flight.messages.size() == 1) {
        tag = connection->SendWithLiteral(head + " " + words(flight.messages[0]), flight.messages[0].bytes);
    } else {
        std::vector<Connection::Part> parts;
        for (const Message& m : flight.messages) {
            parts.push_back({words(m), m.bytes});
        }
        tag = connection->SendWithLiterals(head, parts);
    }
    // A broken connection shows when the answer is awaited.
    if (tag) {
        flight.tag = *tag;
    }
}

void MailboxWriter::Settle() {
    if (inFlight_.empty()) {
        return;
    }
    InFlight& oldest = inFlight_.front();
    Connection* const connection = LaneConnection(oldest.lane);
    std::expected<Completion, Error> done =
        oldest.tag.empty() || connection == nullptr
            ? std::expected<Completion, Error>(std::unexpected(Error{ErrorKind::Network, "the connection broke"}))
            : connection->Await(oldest.tag);
    if (!done) {
        (void)Recover(done.error(), oldest.lane); // settles or sends again what was in flight
        return;
    }
    InFlight settled = std::move(oldest);
    inFlight_.pop_front();
    inFlightMessages_ -= settled.messages.size();
    for (const Message& m : settled.messages) {
        inFlightBytes_ -= m.bytes.size();
    }
    Apply(settled, *done);
}

void MailboxWriter::Apply(InFlight& settled, const Completion& done) {
    if (done.status == "OK") {
        const std::vector<uint32_t> uids = AppendedUids(done.code, settled.messages.size());
        for (size_t i = 0; i < settled.messages.size(); ++i) {
            const Message& m = settled.messages[i];
            journal_->MarkConfirmed(m.key, uids[i]);
            if (!m.messageId.empty()) {
                ++added_[m.messageId];
            }
        }
        recoveries_ = 0;
    } else if (settled.messages.size() > 1) {
        // A batch is taken whole or not at all: one message the server will not take (or one
        // that fills the account) refuses the rest with it. Sent again one by one, each message
        // meets its own fate.
        for (Message& m : settled.messages) {
            inFlightBytes_ += m.bytes.size();
            ++inFlightMessages_;
            inFlight_.push_back(InFlight{{}, {std::move(m)}, nextLane_++ % (1 + extra_.size())});
            Send(inFlight_.back());
        }
    } else if (const Message& m = settled.messages.front(); OverQuota(done)) {
        failures_.push_back({Fate::Failed, m.name, "the account is full: " + Said(done)});
        End(Error{ErrorKind::OverQuota, "the account " + options_.connect.account.Url() + " is full: " + Said(done)});
    } else {
        failures_.push_back({Fate::Failed, m.name, "the server refused it: " + Said(done)});
    }
}

void MailboxWriter::End(Error why) {
    if (!fatal_) {
        fatal_ = std::move(why);
    }
    running_.store(0);
}

bool MailboxWriter::Recover(const Error& why, size_t lane) {
    if (fatal_) {
        return false;
    }
    if (why.kind != ErrorKind::Network) {
        End(why);
        return false;
    }
    // What the other connections carry is settled first, so that what the mailbox holds of a
    // Message-ID, asked below, counts only what this connection may have delivered.
    std::deque<InFlight> pending;
    pending.swap(inFlight_);
    std::deque<InFlight> unknown;
    std::set<size_t> broken = {lane};
    for (size_t at = 0; at < pending.size(); ++at) {
        InFlight& flight = pending[at];
        Connection* const connection = broken.contains(flight.lane) ? nullptr : LaneConnection(flight.lane);
        auto done = connection != nullptr && !flight.tag.empty()
                        ? connection->Await(flight.tag)
                        : std::expected<Completion, Error>(std::unexpected(why));
        if (!done) {
            broken.insert(flight.lane);
            unknown.push_back(std::move(flight));
            continue;
        }
        Apply(flight, *done);
        if (fatal_) {
            // Failed with the run by FailInFlight: those not yet settled as well.
            for (size_t rest = at + 1; rest < pending.size(); ++rest) {
                unknown.push_back(std::move(pending[rest]));
            }
            for (InFlight& f : unknown) {
                inFlight_.push_back(std::move(f));
            }
            return false;
        }
    }
    // Batches sent again after a refusal above went to any lane: all are asked about below.
    for (InFlight& flight : inFlight_) {
        unknown.push_back(std::move(flight));
    }
    inFlight_ = std::move(unknown);
    // The extra connections are made again with the next mailbox; until then the first carries all.
    extra_.clear();
    nextLane_ = 0;
    connection_.reset();
    Error last = why;
    // A connection that breaks again and again with nothing confirmed in between (a message the
    // server drops the connection over, say) would otherwise be retried for ever.
    if (++recoveries_ > options_.pauses.size()) {
        End(Error{ErrorKind::Network, "the connection to " + options_.connect.account.Url() +
                                          " broke again each time it was made: " + why.text});
        return false;
    }
    for (const int pause : options_.pauses) {
        // A stop asked for while the server is away ends the wait, not the run's record.
        for (int tenth = 0; tenth < pause * 10; ++tenth) {
            if (running_.load() == 0) {
                End(Error{ErrorKind::Stopped, "stopped while the connection was lost: " + last.text});
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        auto opened = Connection::Open(options_.connect);
        if (!opened) {
            if (opened.error().kind != ErrorKind::Network) {
                End(opened.error());
                return false;
            }
            last = opened.error();
            continue;
        }
        connection_ = std::move(*opened);
        if (mailbox_.empty()) {
            return true;
        }
        if (auto selected = Select(); !selected) {
            if (selected.error().kind != ErrorKind::Network) {
                End(selected.error());
                return false;
            }
            last = selected.error();
            connection_.reset();
            continue;
        }
        // What was on its way may have arrived before the connection broke: the mailbox is
        // asked, and only what it lacks is sent again.
        bool broke = false;
        std::vector<Message> waiting;
        for (InFlight& flight : inFlight_) {
            for (Message& m : flight.messages) {
                waiting.push_back(std::move(m));
            }
        }
        inFlight_.clear();
        std::vector<bool> arrivedAlready(waiting.size(), false);
        for (size_t w = 0; w < waiting.size(); ++w) {
            const std::string& id = waiting[w].messageId;
            bool arrived = false;
            if (!id.empty()) {
                const auto quoted = Connection::Quoted(id);
                auto found = quoted ? connection_->Command("SEARCH HEADER Message-ID " + *quoted)
                                    : std::expected<Completion, Error>(Completion{"NO", "", ""});
                if (!found) {
                    broke = true;
                    last = found.error();
                    break;
                }
                uint32_t count = 0;
                for (const Untagged& u : connection_->TakeUntagged()) {
                    if (StartsNoCase(u.text, "SEARCH")) {
                        count += uint32_t(std::ranges::count(u.text, ' '));
                    }
                }
                const uint32_t before = onServer_[id] + added_[id];
                arrived = found->status == "OK" && count > before;
            }
            arrivedAlready[w] = arrived;
        }
        if (broke) {
            // Asked again over the next connection.
            inFlight_.push_back(InFlight{{}, std::move(waiting)});
            connection_.reset();
            continue;
        }
        // Those that arrived are confirmed; the rest are sent again in their order.
        inFlightMessages_ = 0;
        inFlightBytes_ = 0;
        std::vector<Message> again;
        for (size_t w = 0; w < waiting.size(); ++w) {
            if (arrivedAlready[w]) {
                journal_->MarkConfirmed(waiting[w].key, 0);
                ++added_[waiting[w].messageId];
            } else {
                again.push_back(std::move(waiting[w]));
            }
        }
        Dispatch(std::move(again));
        return true;
    }
    End(Error{ErrorKind::Network, "the connection to " + options_.connect.account.Url() + " was lost: " + last.text});
    return false;
}

std::vector<Outcome> MailboxWriter::TakeFailures() {
    std::vector<Outcome> out;
    out.swap(failures_);
    return out;
}

std::vector<Outcome> MailboxWriter::EndMailbox() {
    if (!fatal_) {
        Flush();
    }
    while (!inFlight_.empty() && !fatal_) {
        Settle();
    }
    FailInFlight(fatal_ ? fatal_->text : std::string("the server did not confirm it"));
    mailbox_.clear();
    journal_.reset();
    return TakeFailures();
}

} // namespace imap
