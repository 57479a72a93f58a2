#pragma once
// An in-memory mail store behind the mailstore interface, for engine tests: a tree of folders
// with items whose text, date and save can be told to fail, an optional hook called on each
// operation (to clear the running flag at a chosen moment), and a session that can refuse to
// exist or give no mail system. Saves write a small file, refusing to replace one.
#include "engine/convert_page.h"
#include "mailstore/mailstore.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fake {

struct ItemSpec {
    std::string text = "IPM.Note";
    double date = 0;
    bool fetchFails = false; // item at gives nothing, both times
    bool textFails = false;
    bool dateFails = false;
    bool saveFails = false;
    std::vector<std::string> damage; // what of it could not be read, though it is saved
    std::vector<std::string> unrendered; // read whole, but kept as stored in the file
};

struct FolderSpec {
    std::string path; // as the store gives it, e.g. \\Archive\Inbox
    std::vector<ItemSpec> items;
    std::vector<FolderSpec> subfolders;
    bool missing = false; // the subfolder collection cannot deliver it
    bool itemsFail = false;      // its item collection cannot be read, both times
    bool subfoldersFail = false; // its subfolder collection cannot be read, both times
    // Of a store's root: the root cannot be read; damage the store reports once it is opened.
    bool rootFails = false;
    std::vector<std::string> storeDamage;
};

// Every operation's name, in call order, goes here; tests may act on it.
using Hook = std::function<void(const std::string& op)>;

struct World {
    std::map<std::string, FolderSpec> stores; // file path -> root folder
    std::string mailSystem = "Fake MAPI";
    Hook hook;
    std::vector<std::string> saved; // paths of successful saves, in order
    int loggedOn = 0;
    // Dates put to the session's save hint while the run lasts, and its answers.
    std::vector<double> hintProbes;
    std::vector<bool> hintAnswers;

    void Op(const std::string& op) {
        if (hook) {
            hook(op);
        }
    }
    const FolderSpec* Find(const FolderSpec& f, const std::string& path) const {
        if (f.path == path) {
            return &f;
        }
        for (const FolderSpec& s : f.subfolders) {
            if (const FolderSpec* hit = Find(s, path)) {
                return hit;
            }
        }
        return nullptr;
    }
};

using mailstore::Failure;
using mailstore::Result;

class Item : public mailstore::Item {
public:
    Item(World& w, const ItemSpec& s) : w_(w), s_(s) {}
    Result<std::string> Text() override {
        w_.Op("text");
        if (s_.textFails) {
            return std::unexpected(Failure{"text unreadable"});
        }
        return s_.text;
    }
    Result<double> Date() override {
        w_.Op("date");
        if (s_.dateFails) {
            return std::unexpected(Failure{"date unreadable"});
        }
        return s_.date;
    }
    Result<void> SaveAsFile(const std::filesystem::path& path, int format) override {
        w_.Op("save");
        if (s_.saveFails || format != mailstore::kSaveAsRfc822) {
            return std::unexpected(Failure{"disk says no"});
        }
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
            return std::unexpected(Failure{"a file of that name exists"});
        }
        std::ofstream out(path, std::ios::binary);
        out << "Subject: fake\r\n\r\n" << s_.text << "\r\n";
        if (!out) {
            return std::unexpected(Failure{"cannot write " + path.string()});
        }
        w_.saved.push_back(path.string());
        return {};
    }
    Result<void> WriteMessage(eml::Sink& sink) override {
        w_.Op("save");
        if (s_.saveFails) {
            return std::unexpected(Failure{"disk says no"});
        }
        if (auto written = sink.write("Subject: fake\r\n\r\n" + s_.text + "\r\n"); !written) {
            return std::unexpected(Failure{written.error().message});
        }
        return {};
    }
    std::vector<Failure> Damage() override {
        std::vector<Failure> out;
        for (const std::string& d : s_.damage) {
            out.push_back(Failure{d, mailstore::FailureKind::Damaged});
        }
        for (const std::string& d : s_.unrendered) {
            out.push_back(Failure{d, mailstore::FailureKind::Unrendered});
        }
        return out;
    }

private:
    World& w_;
    ItemSpec s_;
};

class Items : public mailstore::ItemCollection {
public:
    Items(World& w, const FolderSpec& f) : w_(w), f_(f) {}
    Result<int32_t> Count() override {
        w_.Op("count items " + f_.path);
        return static_cast<int32_t>(f_.items.size());
    }
    Result<std::unique_ptr<mailstore::Item>> ItemAt(uint32_t index) override {
        w_.Op("item " + std::to_string(index));
        if (index < 1 || index > f_.items.size() || f_.items[index - 1].fetchFails) {
            return std::unexpected(Failure{"no item " + std::to_string(index)});
        }
        return std::make_unique<Item>(w_, f_.items[index - 1]);
    }

private:
    World& w_;
    const FolderSpec& f_;
};

class Folder;

class Folders : public mailstore::FolderCollection {
public:
    Folders(World& w, const FolderSpec& f) : w_(w), f_(f) {}
    Result<int32_t> Count() override { return static_cast<int32_t>(f_.subfolders.size()); }
    Result<std::unique_ptr<mailstore::Folder>> FolderAt(int32_t index) override;

private:
    World& w_;
    const FolderSpec& f_;
};

class Folder : public mailstore::Folder {
public:
    Folder(World& w, const FolderSpec& f) : w_(w), f_(f) {}
    Result<std::string> Path() override { return f_.path; }
    Result<std::unique_ptr<mailstore::ItemCollection>> Items() override {
        if (f_.itemsFail) {
            return std::unexpected(Failure{"contents table unreadable", mailstore::FailureKind::Damaged, 0x8082});
        }
        return std::make_unique<fake::Items>(w_, f_);
    }
    Result<std::unique_ptr<mailstore::FolderCollection>> Subfolders() override {
        w_.Op("subfolders " + f_.path);
        if (f_.subfoldersFail) {
            return std::unexpected(Failure{"hierarchy table unreadable", mailstore::FailureKind::Damaged});
        }
        return std::make_unique<Folders>(w_, f_);
    }

private:
    World& w_;
    const FolderSpec& f_;
};

inline Result<std::unique_ptr<mailstore::Folder>> Folders::FolderAt(int32_t index) {
    if (index < 1 || index > static_cast<int32_t>(f_.subfolders.size()) || f_.subfolders[index - 1].missing) {
        return std::unexpected(Failure{"no subfolder"});
    }
    return std::make_unique<Folder>(w_, f_.subfolders[index - 1]);
}

class Store : public mailstore::Store {
public:
    Store(World& w, const FolderSpec& root) : w_(w), root_(root), damage_(root.storeDamage) {}
    Result<std::unique_ptr<mailstore::Folder>> RootFolder() override {
        if (root_.rootFails) {
            return std::unexpected(Failure{"node 0x21 not found", mailstore::FailureKind::NotFound, 0x21});
        }
        return std::make_unique<Folder>(w_, root_);
    }
    std::vector<Failure> TakeDamage() override {
        std::vector<Failure> out;
        for (const std::string& d : std::exchange(damage_, {})) {
            out.push_back(Failure{d, mailstore::FailureKind::Damaged});
        }
        return out;
    }

private:
    World& w_;
    const FolderSpec& root_;
    std::vector<std::string> damage_;
};

class Session : public mailstore::Session {
public:
    explicit Session(World& w) : w_(w) {}
    Result<std::string> MailSystemText() override { return w_.mailSystem; }
    Result<std::unique_ptr<mailstore::Store>> OpenPstStore(const std::filesystem::path& file) override {
        w_.Op("open " + file.string());
        auto it = w_.stores.find(file.string());
        if (it == w_.stores.end()) {
            return std::unexpected(Failure{"not a pst file"});
        }
        open_.push_back(&it->second);
        ++w_.loggedOn;
        return std::make_unique<Store>(w_, it->second);
    }
    Result<std::unique_ptr<mailstore::Folder>> FolderByPath(const std::string& path) override {
        w_.Op("find " + path);
        for (const FolderSpec* root : open_) {
            if (const FolderSpec* f = w_.Find(*root, path)) {
                return std::make_unique<Folder>(w_, *f);
            }
        }
        return std::unexpected(Failure{"no folder " + path});
    }
    Result<bool> LoggedOn() override { return !open_.empty(); }
    void HintSaved(std::function<bool(double)> willSave) override {
        for (double date : w_.hintProbes) {
            w_.hintAnswers.push_back(willSave(date));
        }
    }
    Result<void> LogOff() override {
        w_.Op("logoff");
        open_.clear();
        return {};
    }

private:
    World& w_;
    std::vector<const FolderSpec*> open_;
};

// The page as a list of what it was told.
class RecorderPage : public engine::ConvertPage {
public:
    std::vector<std::string> calls;
    std::vector<std::string> messages;
    std::atomic<int>* running = nullptr;

    void SetStatusText(const std::string& text) override { calls.push_back("status " + text); }
    void SetProgressPos(int64_t pos) override { calls.push_back("pos " + std::to_string(pos)); }
    void SetProgressRange(int64_t lower, int64_t upper) override {
        calls.push_back("range " + std::to_string(lower) + "-" + std::to_string(upper));
    }
    void StartProgressTimer() override { calls.push_back("timer on"); }
    void StopProgressTimer() override { calls.push_back("timer off"); }
    void RunStartUpdate() override { calls.push_back("run start"); }
    void RunEndUpdate() override {
        if (running != nullptr) {
            running->store(0);
        }
        calls.push_back("run end");
    }
    void ShowMessage(const std::string& text) override {
        calls.push_back("message " + text);
        messages.push_back(text);
    }
};

} // namespace fake
