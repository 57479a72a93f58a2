#include "mailstore/pst_session.h"

#include "eml/writer.h"
#include "mailstore/item_fields.h"
#include "mailstore/lookahead.h"
#include "mailstore/output_file.h"
#include "pst/store.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace mailstore {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMailSystem = "Velkora Tarnwick PST/OST reader";
// Walking a store for a path no folder object has named yet goes no deeper than this.
constexpr size_t kMaxWalkDepth = 1024;

FailureKind KindOf(pst::ErrorCode code) {
    switch (code) {
    case pst::ErrorCode::Io:
        return FailureKind::Io;
    case pst::ErrorCode::NotFound:
        return FailureKind::NotFound;
    case pst::ErrorCode::Limit:
        return FailureKind::Limit;
    case pst::ErrorCode::NotPst:
    case pst::ErrorCode::Unsupported:
    case pst::ErrorCode::Corrupt:
    case pst::ErrorCode::Writer:
        return FailureKind::Damaged;
    }
    return FailureKind::Other;
}

FailureSide SideOf(pst::Side side) {
    switch (side) {
    case pst::Side::Item:
        return FailureSide::Item;
    case pst::Side::Output:
        return FailureSide::Output;
    case pst::Side::Store:
        break;
    }
    return FailureSide::Store;
}

Failure FromPst(const pst::Error& e) {
    return Failure{e.describe(), KindOf(e.code), e.nid, e.bid, e.offset, SideOf(e.side), e.osError};
}

void KeepDamage(std::vector<pst::Error>& list, size_t& more, const pst::Error& e) {
    // A note on the form of the output (a header left out by design) is no lost content; a cap
    // the reader refused to read past is.
    if (e.severity == pst::Severity::Note || std::ranges::any_of(list, [&](const pst::Error& seen) {
            return seen.message == e.message && seen.nid == e.nid && seen.bid == e.bid && seen.offset == e.offset;
        })) {
        return; // a block read again (the walk and the export read the same tables) is one loss
    }
    if (list.size() < kMaxDamageReports) {
        list.push_back(e);
    } else {
        ++more;
    }
}

std::vector<Failure> Failures(const std::vector<pst::Error>& list, size_t more) {
    std::vector<Failure> out;
    for (const pst::Error& e : list) {
        out.push_back(FromPst(e));
        // Among an item's warnings, only the writer's note on content it keeps as stored.
        if (e.severity == pst::Severity::Unrendered) {
            out.back().kind = FailureKind::Unrendered;
        }
    }
    if (more > 0) {
        out.push_back(Failure{"and " + std::to_string(more) + " more of the same kind", FailureKind::Damaged});
    }
    return out;
}

// Where the reader's warnings go: to the item being read when there is one, else to the store.
struct DamageRoute {
    struct Sink {
        std::vector<pst::Error> reports;
        size_t more = 0;
    };
    Sink* item = nullptr;
    Sink store;
    void operator()(const pst::Error& e) {
        Sink& to = item != nullptr && !e.shared ? *item : store;
        KeepDamage(to.reports, to.more, e);
    }
};

// Sends the reader's warnings to `sink` while it lives.
class Collecting {
public:
    Collecting(DamageRoute& route, DamageRoute::Sink& sink) : route_(route), saved_(route.item) {
        route_.item = &sink;
    }
    ~Collecting() { route_.item = saved_; }
    Collecting(const Collecting&) = delete;
    Collecting& operator=(const Collecting&) = delete;

private:
    DamageRoute& route_;
    DamageRoute::Sink* saved_;
};

// One opened file, shared by the store object and every folder and item taken from it, so they
// stay usable however the engine orders their release.
struct OpenStore {
    std::shared_ptr<DamageRoute> damage; // the reader's warnings
    std::unique_ptr<pst::Store> pst;
    std::string name;
    std::map<std::string, uint32_t> nidOfPath; // every path handed out so far
    bool walked = false;                       // nidOfPath holds the whole tree
    bool recover = false;                      // the root has a folder of recovered items
    std::optional<std::vector<uint32_t>> recovered;
    uint32_t rootNid = 0;
    eml::Options options;
    // Last, so its workers stop before anything else of the store goes.
    std::unique_ptr<Lookahead> ahead;
};

using Shared = std::shared_ptr<OpenStore>;

// The folder of recovered items: no folder of a file has node id 0.
constexpr uint32_t kRecoveredNid = 0;

// The message nodes that no folder of the store lists, once per store. A node B-tree that cannot
// be walked recovers nothing; the walk's damage reaches the store through the warning sink.
const std::vector<uint32_t>& Recovered(const Shared& store) {
    if (store->recovered) {
        return *store->recovered;
    }
    auto unlisted = store->pst->unlistedMessages();
    store->recovered = unlisted ? std::move(*unlisted) : std::vector<uint32_t>{};
    return *store->recovered;
}

// The paths of a folder's subfolders: the parent's path, a backslash, the level, and a number
// where an earlier sibling already has that path. A folder without a name is given one ("_"):
// an empty level would put two backslashes in the path, which the display path drops, and the
// folder would show as its parent's name run into its child's.
std::vector<std::string> ChildPaths(const std::string& parentPath,
                                    const std::vector<pst::FolderInfo>& children) {
    std::vector<std::string> paths;
    std::set<std::string> taken;
    // The next number to try for each path that was taken: a number is never tried twice, so
    // thousands of siblings of one name cost no more than as many different names.
    std::map<std::string, unsigned> next;
    for (const pst::FolderInfo& child : children) {
        const std::string level = child.name.empty() ? std::string("_") : PathLevel(child.name);
        const std::string plain = parentPath + "\\" + level;
        std::string path = plain;
        if (taken.contains(path)) {
            unsigned& k = next.try_emplace(plain, 2).first->second;
            do {
                path = plain + " (" + std::to_string(k++) + ")";
            } while (taken.contains(path));
        }
        taken.insert(path);
        paths.push_back(path);
    }
    return paths;
}

class PstItem final : public Item {
public:
    // `ticket` and `index`: where a worker may have prepared this item (ticket 0: nowhere).
    PstItem(Shared store, uint32_t nid, uint64_t ticket, size_t index)
        : store_(std::move(store)), nid_(nid), ticket_(ticket), index_(index) {}
    ~PstItem() override {
        if (prepared_ && prepared_->formed && !prepared_->formed->pieces.empty() && store_->ahead) {
            ComposedFile pieces;
            pieces.pieces = std::move(prepared_->formed->pieces);
            store_->ahead->recycle(std::move(pieces));
        }
    }
    PstItem(const PstItem&) = delete;
    PstItem& operator=(const PstItem&) = delete;

    Result<std::string> Text() override {
        if (const Prepared* ahead = Ahead()) {
            return ahead->text;
        }
        auto loaded = Load();
        if (!loaded) {
            return std::unexpected(loaded.error());
        }
        return ItemText(*message_);
    }

    Result<double> Date() override {
        if (const Prepared* ahead = Ahead()) {
            return ahead->date;
        }
        auto loaded = Load();
        if (!loaded) {
            return std::unexpected(loaded.error());
        }
        return ItemDate(*message_);
    }

    std::vector<Failure> Damage() override {
        const DamageRoute::Sink& sink = savedAhead_ ? ahead_ : own_;
        return Failures(sink.reports, sink.more);
    }

    ItemMarks Marks() override {
        if (const Prepared* ahead = Ahead()) {
            return ahead->marks;
        }
        return Load() ? MarksOf(*message_) : ItemMarks{};
    }

    Result<void> SaveAsFile(const fs::path& path, int format) override {
        if (format != kSaveAsRfc822) {
            return std::unexpected(Failure{"save format " + std::to_string(format) + " is not supported"});
        }
        auto saved = Save(path);
        if (saved && ticket_ != 0) {
            store_->ahead->writeTo(ticket_, DirectoryOf(path));
        }
        return saved;
    }

    FormedMessage* Formed(const std::shared_ptr<const MessageForm>& form, const fs::path& dir) override {
        if (!store_->ahead || ticket_ == 0) {
            return nullptr;
        }
        store_->ahead->formAs(form, dir);
        if (Ahead() != nullptr && prepared_->formed && prepared_->formedWith == form) {
            savedAhead_ = true;
            return &*prepared_->formed;
        }
        return nullptr;
    }

    Result<void> WriteMessage(eml::Sink& sink) override {
        const bool ahead = Ahead() != nullptr;
        if (ahead && prepared_->eml) {
            for (const std::string& piece : prepared_->eml->pieces) {
                if (auto written = sink.write(piece); !written) {
                    return std::unexpected(FailureOfWriting(written.error()));
                }
            }
            savedAhead_ = true;
            store_->ahead->recycle(std::move(*prepared_->eml));
            prepared_->eml.reset();
            return {};
        }
        if (ahead && prepared_->file) {
            // Written into a file of the .eml tree for a save that is not coming: composed again,
            // as a save that cannot name that file is.
            prepared_->file.reset();
        }
        auto loaded = Load();
        if (!loaded) {
            return std::unexpected(loaded.error());
        }
        savedAhead_ = false; // what a worker composed, if anything, is not what goes out
        const Collecting collecting(*store_->damage, own_);
        eml::Options options = store_->options;
        options.warn = [this](const eml::Warning& w) { KeepDamage(own_.reports, own_.more, eml::asItemError(w)); };
        if (auto written = eml::writeMessage(*message_, sink, options); !written) {
            return std::unexpected(FailureOfWriting(written.error()));
        }
        return {};
    }

private:
    // The item as a worker left it, when one did: a file to name, else pieces to write out; failing
    // both, composed here.
    Result<void> Save(const fs::path& path) {
        const bool ahead = Ahead() != nullptr;
        if (ahead && prepared_->file) {
            if (std::optional<Result<void>> named = NameWorkersFile(path)) {
                return *named;
            }
        }
        if (ahead && prepared_->eml) {
            return PublishWorkersPieces(path);
        }
        return ComposeHere(path);
    }

    // Nothing when the file could not be named at `path` and the item is to be written another way.
    std::optional<Result<void>> NameWorkersFile(const fs::path& path) {
        const UnnamedFile file = std::move(*prepared_->file);
        prepared_->file.reset();
        const int err = file.Name(path);
        if (err == 0) {
            savedAhead_ = true;
            return Result<void>{};
        }
        if (err == EEXIST) {
            return Result<void>{std::unexpected(CannotCreate(path, err))};
        }
        // Out of reach of the file: the item writes it again. On another file system the workers
        // follow the engine there; any other refusal would recur for every file.
        if (err != EXDEV) {
            store_->ahead->refuse(ticket_, DirectoryOf(path));
        }
        return std::nullopt;
    }

    Result<void> PublishWorkersPieces(const fs::path& path) {
        auto published = Publish(path, [&](FdSink& sink) { return sink.write(prepared_->eml->pieces); });
        if (published) {
            savedAhead_ = true;
            store_->ahead->recycle(std::move(*prepared_->eml));
            prepared_->eml.reset();
        }
        return published;
    }

    Result<void> ComposeHere(const fs::path& path) {
        auto loaded = Load();
        if (!loaded) {
            return std::unexpected(loaded.error());
        }
        // Attachment data is read while the file is written: its damage is this item's too.
        const Collecting collecting(*store_->damage, own_);
        eml::Options options = store_->options;
        options.warn = [this](const eml::Warning& w) { KeepDamage(own_.reports, own_.more, eml::asItemError(w)); };
        return Publish(path, [&](FdSink& sink) { return eml::writeMessage(*message_, sink, options); });
    }

    // What a worker prepared for this item, asked for once; nullptr when nothing.
    const Prepared* Ahead() {
        if (!askedAhead_) {
            askedAhead_ = true;
            if (store_->ahead && ticket_ != 0) {
                prepared_ = store_->ahead->take(ticket_, index_);
                if (prepared_) {
                    for (const pst::Error& e : prepared_->damage) {
                        // The file's damage, met by the worker, is the store's.
                        DamageRoute::Sink& to = e.shared ? store_->damage->store : ahead_;
                        KeepDamage(to.reports, to.more, e);
                    }
                    ahead_.more += prepared_->moreDamage;
                }
            }
        }
        return prepared_ ? &*prepared_ : nullptr;
    }

    Result<void> Load() {
        if (message_) {
            return {};
        }
        const Collecting collecting(*store_->damage, own_);
        auto m = store_->pst->message(nid_);
        if (!m) {
            return std::unexpected(FromPst(m.error()));
        }
        message_ = std::make_unique<pst::Message>(std::move(*m));
        return {};
    }

    Shared store_;
    uint32_t nid_;
    uint64_t ticket_;
    size_t index_;
    bool askedAhead_ = false;
    std::optional<Prepared> prepared_;
    std::unique_ptr<pst::Message> message_;
    DamageRoute::Sink own_;   // met reading and writing the item here
    DamageRoute::Sink ahead_; // met by the worker that prepared it
    bool savedAhead_ = false; // the saved file is the worker's
};

class PstItems final : public ItemCollection {
public:
    PstItems(Shared store, std::vector<uint32_t> nids) : store_(std::move(store)), nids_(std::move(nids)) {}
    ~PstItems() override {
        if (ticket_ != 0) {
            store_->ahead->end(ticket_);
        }
    }
    PstItems(const PstItems&) = delete;
    PstItems& operator=(const PstItems&) = delete;

    Result<int32_t> Count() override {
        return static_cast<int32_t>(std::min<size_t>(nids_.size(), INT32_MAX));
    }
    Result<std::unique_ptr<Item>> ItemAt(uint32_t index) override {
        if (index < 1 || index > nids_.size()) {
            return std::unexpected(Failure{"no item at index " + std::to_string(index)});
        }
        // Workers start on the first item asked for, not when the collection is made: the run
        // counts every folder's items before it exports any.
        // The workers may also have come only now, when the run gave the session more threads:
        // they start at this item, not at the folder's first.
        if (ticket_ == 0 && store_->ahead) {
            ticket_ = store_->ahead->begin(nids_, index - 1);
        }
        return std::make_unique<PstItem>(store_, nids_[index - 1], ticket_, index - 1);
    }

private:
    Shared store_;
    std::vector<uint32_t> nids_;
    uint64_t ticket_ = 0;
};

class PstFolder final : public Folder {
public:
    PstFolder(Shared store, uint32_t nid, std::string path)
        : store_(std::move(store)), nid_(nid), path_(std::move(path)) {
        store_->nidOfPath.emplace(path_, nid_);
    }
    Result<std::string> Path() override { return path_; }
    Result<std::unique_ptr<ItemCollection>> Items() override {
        if (nid_ == kRecoveredNid) {
            return std::make_unique<PstItems>(store_, Recovered(store_));
        }
        auto nids = store_->pst->contents(nid_);
        if (!nids) {
            return std::unexpected(FromPst(nids.error()));
        }
        return std::make_unique<PstItems>(store_, std::move(*nids));
    }
    Result<std::unique_ptr<FolderCollection>> Subfolders() override;

private:
    Shared store_;
    uint32_t nid_;
    std::string path_;
};

class PstFolders final : public FolderCollection {
public:
    PstFolders(Shared store, std::vector<pst::FolderInfo> children, std::vector<std::string> paths)
        : store_(std::move(store)), children_(std::move(children)), paths_(std::move(paths)) {}
    Result<int32_t> Count() override {
        return static_cast<int32_t>(std::min<size_t>(children_.size(), INT32_MAX));
    }
    Result<std::unique_ptr<Folder>> FolderAt(int32_t index) override {
        if (index < 1 || static_cast<size_t>(index) > children_.size()) {
            return std::unexpected(Failure{"no subfolder at index " + std::to_string(index)});
        }
        const size_t i = static_cast<size_t>(index) - 1;
        return std::make_unique<PstFolder>(store_, children_[i].nid, paths_[i]);
    }

private:
    Shared store_;
    std::vector<pst::FolderInfo> children_;
    std::vector<std::string> paths_;
};

Result<std::unique_ptr<FolderCollection>> PstFolder::Subfolders() {
    if (nid_ == kRecoveredNid) {
        return std::make_unique<PstFolders>(store_, std::vector<pst::FolderInfo>{}, std::vector<std::string>{});
    }
    auto children = store_->pst->subfolders(nid_);
    if (!children) {
        return std::unexpected(FromPst(children.error()));
    }
    if (store_->recover && nid_ == store_->rootNid && !Recovered(store_).empty()) {
        pst::FolderInfo recovered;
        recovered.nid = kRecoveredNid;
        recovered.name = std::string(kRecoveredFolder);
        children->push_back(std::move(recovered));
    }
    std::vector<std::string> paths = ChildPaths(path_, *children);
    return std::make_unique<PstFolders>(store_, std::move(*children), std::move(paths));
}

class PstStoreObject final : public Store {
public:
    explicit PstStoreObject(Shared store) : store_(std::move(store)) {}
    Result<std::unique_ptr<Folder>> RootFolder() override {
        auto root = store_->pst->rootFolder();
        if (!root) {
            return std::unexpected(FromPst(root.error()));
        }
        store_->rootNid = root->nid;
        return std::make_unique<PstFolder>(store_, root->nid, "\\\\" + PathLevel(store_->name));
    }
    std::vector<Failure> TakeDamage() override {
        // The reports stay, so a block read again later is not reported again.
        DamageRoute::Sink& sink = store_->damage->store;
        const std::vector<pst::Error> fresh(sink.reports.begin() + std::ptrdiff_t(taken_), sink.reports.end());
        std::vector<Failure> out = Failures(fresh, sink.more);
        taken_ = sink.reports.size();
        sink.more = 0;
        return out;
    }

private:
    Shared store_;
    size_t taken_ = 0; // store damage reports handed out
};

// Registers the path of every folder of the store, for a path asked for before any folder
// object named it. Folders that cannot be read are passed over.
void WalkAll(const Shared& store) {
    store->walked = true;
    auto root = store->pst->rootFolder();
    if (!root) {
        return;
    }
    struct Level {
        uint32_t nid;
        std::string path;
        size_t depth;
    };
    std::vector<Level> pending{{root->nid, "\\\\" + PathLevel(store->name), 0}};
    std::set<uint32_t> seen;
    while (!pending.empty()) {
        Level level = std::move(pending.back());
        pending.pop_back();
        if (!seen.insert(level.nid).second) {
            continue;
        }
        store->nidOfPath.emplace(level.path, level.nid);
        if (level.depth >= kMaxWalkDepth) {
            continue;
        }
        auto children = store->pst->subfolders(level.nid);
        if (!children) {
            continue;
        }
        const std::vector<std::string> paths = ChildPaths(level.path, *children);
        for (size_t i = 0; i < children->size(); ++i) {
            pending.push_back({(*children)[i].nid, paths[i], level.depth + 1});
        }
    }
}

class PstSession final : public Session {
public:
    explicit PstSession(PstSessionOptions options) : options_(std::move(options)) {}

    Result<std::string> MailSystemText() override { return std::string(kMailSystem); }

    void HintSaved(std::function<bool(double date)> willSave) override { willSave_ = std::move(willSave); }

    void SavingUnder(const fs::path& dir) override {
        claim_.reset(); // the last store's items are all written
        claim_ = std::make_unique<OutputClaim>(dir);
    }

    Result<std::unique_ptr<Store>> OpenPstStore(const fs::path& file) override {
        auto damage = std::make_shared<DamageRoute>();
        auto opened = pst::Store::open(file, [damage](const pst::Error& e) { (*damage)(e); });
        if (!opened) {
            return std::unexpected(FromPst(opened.error()));
        }
        auto store = std::make_shared<OpenStore>();
        store->damage = std::move(damage);
        store->pst = std::move(*opened);
        if (options_.codePage) {
            store->pst->setCodePage(*options_.codePage);
        }
        store->name = store->pst->displayName();
        if (store->name.empty()) {
            store->name = file.stem().string();
        }
        store->options.storeCodePage = store->pst->codePage();
        store->recover = options_.recover;
        AddWorkers(*store);
        open_.push_back(store);
        return std::make_unique<PstStoreObject>(store);
    }

    [[nodiscard]] unsigned Threads() const override { return options_.workers; }

    void UseThreads(unsigned n) override {
        const bool more = n > use_;
        use_ = std::min(n, options_.workers);
        if (!more) {
            return; // workers already running finish the store they read
        }
        for (const std::weak_ptr<OpenStore>& open : open_) {
            if (Shared store = open.lock()) {
                AddWorkers(*store);
            }
        }
    }

    Result<std::unique_ptr<Folder>> FolderByPath(const std::string& path) override {
        // The newest store first: a file whose processing broke off was never logged off, and a
        // later file may have a store of the same name.
        for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
            Shared store = it->lock();
            if (!store) {
                continue;
            }
            auto found = store->nidOfPath.find(path);
            if (found == store->nidOfPath.end() && !store->walked) {
                WalkAll(store);
                found = store->nidOfPath.find(path);
            }
            if (found != store->nidOfPath.end()) {
                return std::make_unique<PstFolder>(store, found->second, path);
            }
        }
        return std::unexpected(Failure{"no folder has the path " + path});
    }

    Result<bool> LoggedOn() override {
        std::erase_if(open_, [](const std::weak_ptr<OpenStore>& s) { return s.expired(); });
        return !open_.empty();
    }

    Result<void> LogOff() override {
        open_.clear();
        return {};
    }

private:
    // Workers for `store` up to the number the session may use now.
    void AddWorkers(OpenStore& store) {
        // Workers read through Stores of their own over the same open file, never the path again.
        std::vector<std::unique_ptr<pst::Store>> readers;
        for (size_t have = store.ahead ? store.ahead->workers() : 0; have + readers.size() < use_;) {
            auto reader = store.pst->openAnother(Lookahead::ReaderSink());
            if (!reader) {
                break; // fewer workers, or none: the items do their own work
            }
            readers.push_back(std::move(*reader));
        }
        if (readers.empty()) {
            return;
        }
        if (!store.ahead) {
            // The engine's thread prepares items too while it would wait for a worker's.
            auto own = store.pst->openAnother(Lookahead::ReaderSink());
            store.ahead = std::make_unique<Lookahead>(std::move(readers), own ? std::move(*own) : nullptr,
                                                      store.options, willSave_, options_.limits);
            return;
        }
        for (std::unique_ptr<pst::Store>& reader : readers) {
            store.ahead->grow(std::move(reader));
        }
    }

    PstSessionOptions options_;
    unsigned use_ = options_.workers;           // of them, the share the run gave this session
    std::function<bool(double date)> willSave_; // empty: every item is composed ahead
    std::vector<std::weak_ptr<OpenStore>> open_;
    std::unique_ptr<OutputClaim> claim_;
};

} // namespace

std::string PathLevel(std::string_view name) {
    std::string level;
    level.reserve(name.size());
    for (char c : name) {
        if (c == '\\') {
            level += "%5C";
        } else {
            level += c;
        }
    }
    return level;
}

unsigned DefaultWorkers() {
    // One core fewer than there are: the engine's thread prepares items too whenever it would
    // wait for a worker's, so with one worker per core a thread more than the cores competed for
    // them (on two cores, two workers took 1.23x the wall time of one, and 1.12x its CPU time, on
    // the realistic benchmark store). A single core gains nothing.
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 1 ? std::min(cores - 1, 8u) : 0;
}

std::unique_ptr<Session> CreatePstSession() {
    return CreatePstSessionWith({});
}

std::unique_ptr<Session> CreatePstSessionWith(PstSessionOptions options) {
    return std::make_unique<PstSession>(std::move(options));
}

} // namespace mailstore
