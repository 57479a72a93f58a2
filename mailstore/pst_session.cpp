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
#include <set>
#include <thread>
#include <vector>

namespace mailstore {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMailSystem = "Velkora Tarnwick PST/OST reader";
// Walking a store for a path no folder object has named yet goes no deeper than this.
constexpr size_t kMaxWalkDepth = 1024;

Failure FromPst(const pst::Error& e) {
    return Failure{e.describe()};
}

// One opened file, shared by the store object and every folder and item taken from it, so they
// stay usable however the engine orders their release.
struct OpenStore {
    std::unique_ptr<pst::Store> pst;
    std::string name;
    std::map<std::string, uint32_t> nidOfPath; // every path handed out so far
    bool walked = false;                       // nidOfPath holds the whole tree
    eml::Options options;
    // Last, so its workers stop before anything else of the store goes.
    std::unique_ptr<Lookahead> ahead;
};

using Shared = std::shared_ptr<OpenStore>;

// The paths of a folder's subfolders: the parent's path, a backslash, the level, and a number
// where an earlier sibling already has that path.
std::vector<std::string> ChildPaths(const std::string& parentPath,
                                    const std::vector<pst::FolderInfo>& children) {
    std::vector<std::string> paths;
    std::set<std::string> taken;
    for (const pst::FolderInfo& child : children) {
        const std::string level = PathLevel(child.name);
        std::string path = parentPath + "\\" + level;
        for (unsigned k = 2; taken.contains(path); ++k) {
            path = parentPath + "\\" + level + " (" + std::to_string(k) + ")";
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

private:
    Result<void> Save(const fs::path& path) {
        if (Ahead() != nullptr && prepared_->file) {
            const UnnamedFile file = std::move(*prepared_->file);
            prepared_->file.reset();
            const int err = file.Name(path);
            if (err == 0) {
                return {};
            }
            if (err == EEXIST) {
                return std::unexpected(CannotCreate(path, err));
            }
            // Out of reach of the file: the item writes it again. On another file system the
            // workers follow the engine there; any other refusal would recur for every file.
            if (err != EXDEV) {
                store_->ahead->refuse(ticket_, DirectoryOf(path));
            }
        }
        if (Ahead() != nullptr && prepared_->eml) {
            auto published = Publish(path, [&](FdSink& sink) { return sink.write(prepared_->eml->pieces); });
            if (published) {
                store_->ahead->recycle(std::move(*prepared_->eml));
                prepared_->eml.reset();
            }
            return published;
        }
        auto loaded = Load();
        if (!loaded) {
            return std::unexpected(loaded.error());
        }
        return Publish(path,
                       [&](FdSink& sink) { return eml::writeMessage(*message_, sink, store_->options); });
    }

    // What a worker prepared for this item, asked for once; nullptr when nothing.
    const Prepared* Ahead() {
        if (!askedAhead_) {
            askedAhead_ = true;
            if (store_->ahead && ticket_ != 0) {
                prepared_ = store_->ahead->take(ticket_, index_);
            }
        }
        return prepared_ ? &*prepared_ : nullptr;
    }

    Result<void> Load() {
        if (message_) {
            return {};
        }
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
        if (ticket_ == 0 && store_->ahead) {
            ticket_ = store_->ahead->begin(nids_);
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
    auto children = store_->pst->subfolders(nid_);
    if (!children) {
        return std::unexpected(FromPst(children.error()));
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
        return std::make_unique<PstFolder>(store_, root->nid, "\\\\" + PathLevel(store_->name));
    }

private:
    Shared store_;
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

    Result<std::unique_ptr<Store>> OpenPstStore(const fs::path& file) override {
        auto opened = pst::Store::open(file);
        if (!opened) {
            return std::unexpected(FromPst(opened.error()));
        }
        auto store = std::make_shared<OpenStore>();
        store->pst = std::move(*opened);
        if (options_.codePage) {
            store->pst->setCodePage(*options_.codePage);
        }
        store->name = store->pst->displayName();
        if (store->name.empty()) {
            store->name = file.stem().string();
        }
        store->options.storeCodePage = store->pst->codePage();
        // Workers read through Stores of their own over the same open file, never the path again.
        std::vector<std::unique_ptr<pst::Store>> readers;
        for (unsigned i = 0; i < options_.workers; ++i) {
            auto reader = store->pst->openAnother();
            if (!reader) {
                break; // fewer workers, or none: the items do their own work
            }
            readers.push_back(std::move(*reader));
        }
        if (!readers.empty()) {
            store->ahead =
                std::make_unique<Lookahead>(std::move(readers), store->options, willSave_, options_.limits);
        }
        open_.push_back(store);
        return std::make_unique<PstStoreObject>(store);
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
    PstSessionOptions options_;
    std::function<bool(double date)> willSave_; // empty: every item is composed ahead
    std::vector<std::weak_ptr<OpenStore>> open_;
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
    // As many as there are cores: the engine's thread spends much of its time waiting for the
    // next item or in the kernel writing, so one worker per core keeps the cores busiest (two
    // workers on two cores were faster than one). A single core gains nothing.
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 1 ? std::min(cores, 8u) : 0;
}

std::unique_ptr<Session> CreatePstSession() {
    return CreatePstSessionWith({});
}

std::unique_ptr<Session> CreatePstSessionWith(PstSessionOptions options) {
    return std::make_unique<PstSession>(std::move(options));
}

} // namespace mailstore
