#include "container/outputs.h"

#include "container/duplicate_index.h"
#include "container/folder_names.h"
#include "container/mboxrd.h"
#include "container/message_buffer.h"
#include "container/message_file.h"
#include "beneath/write_all.h"
#include "engine/resume_record.h"
#include "filter/local_date_time.h"
#include "mailstore/output_file.h"
#include "beneath/output_root.h"

#include "pst/errno_text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

namespace container {

namespace fs = std::filesystem;

namespace {

engine::OutputSaved Failed(std::string name, std::string why, mailstore::Failure failure = {}) {
    engine::OutputSaved out;
    out.failed = true;
    out.name = std::move(name);
    out.why = std::move(why);
    out.failure = std::move(failure);
    return out;
}

// A write of the output that failed with errno `err`.
mailstore::Failure OutputError(const std::string& why, int err) {
    mailstore::Failure f{why, mailstore::FailureKind::Io};
    f.side = mailstore::FailureSide::Output;
    f.osError = err;
    return f;
}

engine::OutputSaved Saved(std::string name, bool duplicate = false) {
    engine::OutputSaved out;
    out.duplicate = duplicate;
    out.name = std::move(name);
    return out;
}

std::string Errno(const std::string& what, const std::string& path, int err) {
    return what + " " + path + ": " + pst::errnoText(err);
}

// The working folder of a run, in the output folder, and its marker: a run killed while it
// lives leaves it behind with the file of the item in hand, and a later run into the same output
// folder removes it once no live run holds its marker.
constexpr std::string_view kWorkPrefix = ".tarnwick-work-";
constexpr const char* kWorkMarker = ".tarnwick-work.lock";

// The names a run gives the files it stages: a count and ".eml".
bool IsStagedName(std::string_view name) {
    if (!name.ends_with(".eml") || name.size() == 4) {
        return false;
    }
    name.remove_suffix(4);
    return std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; });
}

// Only what a run made in its working folder: its staged files, the marker; the folder goes when
// that was all. Reached beneath the output folder, so a working folder swapped for a link takes
// nothing elsewhere with it.
void RemoveWorkFolder(const fs::path& dir) {
    beneath::RemoveFilesIn(dir, [](std::string_view name) { return IsStagedName(name) || name == kWorkMarker; });
    (void)beneath::RemoveDirectory(dir);
}

// What every output shares: the index of messages when duplicates are skipped, the form in which
// the workers that compose ahead hand over each message (its facts taken on the way, in mboxrd
// form for an mbox), and the buffer that holds one item's message, composed once, while it goes
// to its place when no worker composed it.
class Common : public engine::ItemOutput {
public:
    Common(std::optional<DuplicateIndex> index, const fs::path& outputFolder, bool mboxrd = false)
        : index_(std::move(index)), form_(std::make_shared<TapForm>(index_.has_value(), mboxrd)),
          message_(outputFolder), folder_(outputFolder) {}
    Common(const Common&) = delete;
    Common& operator=(const Common&) = delete;

    // A lane's files have output directories of their own, so its output shares nothing with
    // this one but the output folder. Skipping duplicates, a message is kept where its first
    // copy in list order is, which files converted at once would not decide alike.
    std::unique_ptr<engine::ItemOutput> ForLane() override { return index_ ? nullptr : Sibling(); }

protected:
    virtual std::unique_ptr<engine::ItemOutput> Sibling() const = 0;

    struct Looked {
        bool duplicate = false;
        std::string key;
        MessageFacts facts;
    };
    mailstore::Answer<bool> Compose(mailstore::Item& item) { return ComposeInto(item, message_, index_.has_value()); }
    // The message composed; with duplicates skipped, looks it up and, when it is new, counts it as
    // being saved (a later copy in this run is then its duplicate).
    Looked LookUp() { return LookUp(message_.Facts()); }
    Looked LookUp(MessageFacts facts) {
        Looked looked;
        looked.facts = std::move(facts);
        if (index_) {
            looked.key = DuplicateIndex::Key(looked.facts.digest, looked.facts.messageId);
            looked.duplicate = index_->Seen(looked.key);
            if (!looked.duplicate) {
                index_->Add(looked.key);
            }
        }
        return looked;
    }
    // What a worker composed of `item` ahead, its bytes in memory or in a file without a name
    // (made in `dir`, or a directory of the same tree), with its facts looked up as LookUp does;
    // nullptr when none did, and the item is composed with Compose.
    mailstore::FormedMessage* Formed(mailstore::Item& item, const std::string& dir, Looked& looked) {
        mailstore::FormedMessage* formed = item.Formed(form_, namesFiles_ ? fs::path(dir) : fs::path());
        if (formed != nullptr) {
            looked = LookUp(static_cast<MessageTap&>(*formed->filter).Facts());
        }
        return formed;
    }
    // The formed message as a file at `path`: its file named there, or its pieces written out of
    // sight and named. Nothing when its file cannot be named there (another file system): the
    // item is composed again.
    std::optional<mailstore::Result<void>> PublishFormed(mailstore::FormedMessage& formed, const std::string& path) {
        if (!formed.file) {
            return mailstore::Publish(path, [&](mailstore::FdSink& sink) { return sink.write(formed.pieces); });
        }
        const mailstore::UnnamedFile file = std::move(*formed.file);
        formed.file.reset();
        const int err = file.Name(path);
        if (err == 0) {
            return mailstore::Result<void>{};
        }
        if (err == EEXIST) {
            return mailstore::Result<void>{std::unexpected(mailstore::CannotCreate(path, err))};
        }
        // A refusal that is not the file system's border would meet every file: from now on the
        // workers keep messages in memory and the output writes them.
        if (err != EXDEV) {
            namesFiles_ = false;
        }
        return std::nullopt;
    }
    // The message as a file at `path`: the formed one, else the one in the buffer, composed there
    // now if the formed one's file could not be named at `path`.
    mailstore::Result<void> Publish(mailstore::Item& item, mailstore::FormedMessage* formed, const std::string& path) {
        if (formed != nullptr) {
            if (auto published = PublishFormed(*formed, path)) {
                return *published;
            }
            if (const auto composed = Compose(item); composed.failed) {
                return std::unexpected(composed.failure);
            }
        }
        return PublishMessage(path);
    }
    // The message as a file at `path`, out of sight until it is whole.
    mailstore::Result<void> PublishMessage(const std::string& path) {
        return mailstore::Publish(path, [&](mailstore::FdSink& sink) {
            pst::Result<void> written;
            auto replayed = message_.ForEach([&](std::string_view piece) {
                written = sink.write(piece);
                return written.has_value();
            });
            return !replayed ? replayed : written;
        });
    }
    // The message of `key` is in place.
    void Recorded(const std::string& key) {
        if (index_ && !key.empty()) {
            FlushRecord();
            (void)index_->Record({key});
        }
    }
    void Forget(const std::string& key) {
        if (index_) {
            index_->Forget(key);
        }
    }
    // The record's lines go out before the index names their messages: a message the index names
    // is one a resumed run keeps, never one it makes again and then takes for its own duplicate.
    void FlushRecord() {
        if (record_ != nullptr) {
            record_->Flush();
        }
    }
    // A kept message of an earlier run (the record vouches for its file at `path`) that the index
    // may not name: a kill can fall between the record's line and the index's. Named from its
    // file, so a later copy of it is still passed over as its duplicate.
    void IndexKept(const std::string& path) {
        if (!index_) {
            return;
        }
        auto file = beneath::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (!file) {
            return;
        }
        message_.Reset(true);
        std::string chunk(64u << 10, '\0');
        for (;;) {
            const ssize_t n = ::read(file->get(), chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return; // unread, it stays unnamed: at worst a later copy is kept as well
            }
            if (n == 0 || !message_.write(std::string_view(chunk.data(), size_t(n)))) {
                break;
            }
        }
        const MessageFacts facts = message_.Facts();
        const std::string key = DuplicateIndex::Key(facts.digest, facts.messageId);
        if (!index_->Seen(key)) {
            index_->Add(key);
            (void)index_->Record({key});
        }
    }
    // A resumed record: what the earlier run completed is kept.
    bool Resuming() const { return record_ != nullptr && record_->Resumed(); }
    engine::OutputLost Synced() {
        if (index_) {
            index_->SyncLater();
        }
        return {};
    }

    std::optional<DuplicateIndex> index_;
    const std::shared_ptr<const TapForm> form_;
    bool namesFiles_ = true; // workers write files without names for this output to name
    MessageBuffer message_;
    // The record of the file in hand, when the run keeps one. An item goes into it once it is
    // complete and before the index names it, so a message the index names is never one that a
    // resumed run makes again and then passes over as its own duplicate.
    engine::OutputRecord* record_ = nullptr;
    const fs::path folder_;
};

class EmlOutput final : public Common {
public:
    using Common::Common;
    std::string Form() const override { return "eml"; }
    void KeepRecord(engine::OutputRecord* record) override { record_ = record; }
    // The .eml file the record vouches for, as the engine keeps those it writes itself; its
    // message named in the index.
    std::string Kept(const std::string& emlName, mailstore::Item&) override {
        if (!Resuming() || !record_->Vouches(emlName)) {
            return {};
        }
        IndexKept(emlName);
        return emlName;
    }
    std::string BeginFolder(const std::string&, const std::string&,
                            const std::function<std::string()>& emlDirectory) override {
        std::string dir = emlDirectory();
        if (!dir.empty() && dir.back() != '/') {
            dir += '/';
        }
        return dir;
    }
    engine::OutputSaved Save(mailstore::Item& item, const std::string& emlName, double) override {
        Looked looked;
        mailstore::FormedMessage* formed = Formed(item, mailstore::DirectoryOf(emlName).string(), looked);
        if (formed == nullptr) {
            const auto composed = Compose(item);
            if (composed.failed) {
                return Failed(emlName, composed.why, composed.failure);
            }
            looked = LookUp();
        }
        if (looked.duplicate) {
            return Saved(emlName, true);
        }
        if (auto published = Publish(item, formed, emlName); !published) {
            Forget(looked.key);
            return Failed(emlName, published.error().message, published.error());
        }
        if (record_ != nullptr) {
            record_->Made(emlName);
        }
        Recorded(looked.key);
        return Saved(emlName);
    }
    engine::OutputLost EndFolder() override { return Synced(); }

private:
    std::unique_ptr<engine::ItemOutput> Sibling() const override {
        return std::make_unique<EmlOutput>(std::nullopt, folder_);
    }
};

class MaildirOutput final : public Common {
public:
    MaildirOutput(std::optional<DuplicateIndex> index, const fs::path& outputFolder, MaildirTree::Names names)
        : Common(std::move(index), outputFolder), tree_(names), names_(names) {}
    std::string Form() const override { return names_ == MaildirTree::Names::ImapUtf7 ? "maildir" : "maildir-utf8"; }
    void KeepRecord(engine::OutputRecord* record) override {
        record_ = record;
        tree_.ReuseExisting(Resuming());
    }
    // A message the record lists for the item, in cur/ with the digest it had there. (What a
    // killed run left in tmp/ went with the sweep of its claimed tree.)
    std::string Kept(const std::string& emlName, mailstore::Item&) override {
        if (!Resuming()) {
            return {};
        }
        const std::optional<std::string> made = record_->MadeFor(emlName);
        if (!made || !record_->Vouches(emlName, *made)) {
            return {};
        }
        IndexKept(*made);
        return *made;
    }
    std::string BeginFolder(const std::string& fileDirectory, const std::string& display,
                            const std::function<std::string()>&) override {
        dir_ = tree_.FolderDirectory(fileDirectory, display);
        if (!dir_.empty()) {
            // Dovecot's letters for keywords in the files' names; one already there (a folder of
            // a run before) keeps its own.
            // Named only once whole, so a run killed while writing it leaves none rather than an
            // empty one that every later run would keep.
            (void)mailstore::Publish(dir_ + "dovecot-keywords",
                                     [](mailstore::FdSink& sink) { return sink.write(kMaildirKeywords); });
            // A kill between an item's file in tmp/ and its move into cur/ leaves it there, under
            // a name of its own that no unnamed file spares: the run's tree is marked for a sweep.
            mailstore::MarkClaimedTree(dir_ + "tmp");
        }
        return dir_;
    }
    engine::OutputSaved Save(mailstore::Item& item, const std::string& emlName, double oleDate) override {
        const std::string unique = UniqueName();
        const std::string temp = dir_ + "tmp/" + unique;
        Looked looked;
        mailstore::FormedMessage* formed = Formed(item, dir_ + "tmp", looked);
        if (formed == nullptr) {
            const auto composed = Compose(item);
            if (composed.failed) {
                return Failed(temp, composed.why, composed.failure);
            }
            looked = LookUp();
        }
        if (looked.duplicate) {
            return Saved(temp, true);
        }
        if (formed != nullptr && formed->file) {
            // A file without a name appears whole under the name it is given: it goes into cur/
            // at once, with its time set first. It is listed before, as it is (the link keeps
            // what identifies it), so a kill between the two leaves no message in cur/ that the
            // record does not name.
            const std::string cur = dir_ + "cur/" + MaildirCurName(unique, item.Marks());
            const std::time_t when = std::time_t(ContainerTime(oleDate));
            const timespec times[2] = {{when, 0}, {when, 0}};
            (void)::futimens(formed->file->fd(), times);
            if (record_ != nullptr) {
                if (const auto identity = engine::FileIdentity(formed->file->fd())) {
                    record_->MadeAs(emlName, cur, *identity);
                }
            }
            if (auto published = PublishFormed(*formed, cur)) {
                if (!*published) {
                    Forget(looked.key);
                    return Failed(cur, published->error().message, published->error());
                }
                Recorded(looked.key);
                return Saved(cur);
            }
            formed = nullptr;
            if (const auto composed = Compose(item); composed.failed) {
                Forget(looked.key);
                return Failed(temp, composed.why, composed.failure);
            }
        }
        if (formed == nullptr) {
            // Composed here (no worker, or none reached it): into cur/ the way a worker's file
            // goes, with no name until it is whole, rather than written to tmp/ and moved.
            if (auto done = PublishIntoCur(unique, item, oleDate, looked.key, emlName)) {
                return *done;
            }
        }
        if (auto published = Publish(item, formed, temp); !published) {
            Forget(looked.key);
            return Failed(temp, published.error().message, published.error());
        }
        SetModified(temp, oleDate);
        const std::string cur = dir_ + "cur/" + MaildirCurName(unique, item.Marks());
        // Listed before it moves: a run killed between the two has no message in cur/ that its
        // record does not name, so a resumed run never delivers the item a second time.
        if (record_ != nullptr) {
            record_->Made(emlName, cur, temp);
        }
        if (const int err = mailstore::RenameNoReplace(temp, cur); err != 0) {
            (void)beneath::RemoveFile(temp);
            Forget(looked.key);
            return Failed(cur, Errno("cannot create", cur, err), OutputError(cur, err));
        }
        Recorded(looked.key);
        return Saved(cur);
    }
    engine::OutputLost EndFolder() override { return Synced(); }
    void EmptyFolder(const std::string& fileDirectory, const std::string& display) override {
        // The store's top folder is no folder of its own when it holds nothing.
        if (display.find('\\') == std::string::npos) {
            (void)MakeMaildir(fileDirectory);
        } else {
            (void)tree_.FolderDirectory(fileDirectory, display);
        }
    }

private:
    std::unique_ptr<engine::ItemOutput> Sibling() const override {
        return std::make_unique<MaildirOutput>(std::nullopt, folder_, names_);
    }
    // The message in the buffer as a file without a name in cur/, its time set, named there.
    // Nothing where cur/ has no such files or refuses the name for a reason other than a taken
    // name: the message then takes the way through tmp/.
    std::optional<engine::OutputSaved> PublishIntoCur(const std::string& unique, mailstore::Item& item,
                                                      double oleDate, const std::string& key,
                                                      const std::string& emlName) {
        auto file = mailstore::UnnamedFile::Create(dir_ + "cur");
        if (!file) {
            return std::nullopt;
        }
        const std::string cur = dir_ + "cur/" + MaildirCurName(unique, item.Marks());
        mailstore::FdSink sink(file->fd());
        pst::Result<void> written;
        const pst::Result<void> replayed = message_.ForEach([&](std::string_view piece) {
            written = sink.write(piece);
            return written.has_value();
        });
        if (const pst::Result<void> done = !replayed ? replayed : written; !done) {
            Forget(key);
            const mailstore::Failure failure = mailstore::FailureOfWriting(done.error());
            return Failed(cur, failure.message, failure);
        }
        const std::time_t when = std::time_t(ContainerTime(oleDate));
        const timespec times[2] = {{when, 0}, {when, 0}};
        (void)::futimens(file->fd(), times);
        // Listed before it has its name, as a worker's file is.
        if (record_ != nullptr) {
            if (const auto identity = engine::FileIdentity(file->fd())) {
                record_->MadeAs(emlName, cur, *identity);
            }
        }
        if (const int err = file->Name(cur); err == EEXIST) {
            Forget(key);
            return Failed(cur, Errno("cannot create", cur, err), OutputError(cur, err));
        } else if (err != 0) {
            return std::nullopt;
        }
        Recorded(key);
        return Saved(cur);
    }
    // The standard unique name: delivery time in seconds, then M and its microseconds, P the
    // process, Q this run's count of messages, and the host name with '/' and ':' written as the
    // octal escapes readers expect.
    std::string UniqueName() {
        if (host_.empty()) {
            char name[256] = {};
            ::gethostname(name, sizeof name - 1);
            for (const char* c = name; *c != '\0'; ++c) {
                host_ += *c == '/' ? std::string("\\057") : *c == ':' ? std::string("\\072") : std::string(1, *c);
            }
            if (host_.empty()) {
                host_ = "localhost";
            }
            pid_ = std::to_string(::getpid());
        }
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - seconds);
        return std::to_string(seconds.count()) + ".M" + std::to_string(micros.count()) + "P" + pid_ + "Q" +
               std::to_string(++delivered_) + "." + host_;
    }
    static void SetModified(const std::string& path, double oleDate) {
        const std::time_t when = std::time_t(ContainerTime(oleDate));
        const timespec times[2] = {{when, 0}, {when, 0}};
        (void)beneath::SetTimes(path, times);
    }

    MaildirTree tree_;
    MaildirTree::Names names_;
    std::string dir_;
    std::string host_;
    std::string pid_; // taken once: the C library asks the kernel every time
    uint64_t delivered_ = 0;
};

// The mbox file of the folder in hand, until it is named.
class OpenMbox {
public:
    using File = std::variant<mailstore::UnnamedFile, mailstore::NamedTemporary>;
    OpenMbox(std::string path, File file, int fd) : path_(std::move(path)), file_(std::move(file)), fd_(fd) {}
    OpenMbox(const OpenMbox&) = delete;
    OpenMbox& operator=(const OpenMbox&) = delete;
    // A file system without unnamed files gets the temporary names the .eml files get there, so
    // a run killed while writing a folder leaves nothing that the next run does not sweep.
    static std::expected<std::unique_ptr<OpenMbox>, std::string> Create(const std::string& path,
                                                                        bool unnamed = true) {
        const fs::path dir = mailstore::DirectoryOf(path);
        if (unnamed) {
            if (auto file = mailstore::UnnamedFile::Create(dir)) {
                const int fd = file->fd();
                return std::make_unique<OpenMbox>(path, std::move(*file), fd);
            }
        }
        auto temp = mailstore::NamedTemporary::Create(dir);
        if (!temp) {
            return std::unexpected(Errno("cannot create a file in", dir.string(), temp.error()));
        }
        const int fd = temp->fd();
        return std::make_unique<OpenMbox>(path, std::move(*temp), fd);
    }

    const std::string& path() const { return path_; }

    // Writes what is held once enough is; false on a write error.
    bool Flush(bool all) {
        if (!failed_ && (all || buffer_.size() >= kFlushAt)) {
            if (!beneath::WriteAll(fd_, buffer_)) {
                failed_ = errno;
            }
            // The disk starts on what was written now, not at the folder's end: the file is made
            // durable before it is named, and that wait is then for its last megabyte only.
            // Only a hint: a file system without it is synced the same at the end.
            if (durable_) {
                (void)::sync_file_range(fd_, off_t(written_), off_t(buffer_.size()), SYNC_FILE_RANGE_WRITE);
            }
            written_ += buffer_.size();
            buffer_.clear();
        }
        return failed_ == 0;
    }
    std::string& buffer() { return buffer_; }
    bool Append(std::string_view bytes) {
        buffer_ += bytes;
        return Flush(false);
    }
    uint64_t size() const { return written_ + buffer_.size(); }
    int error() const { return failed_; }

    // Takes the file back to `size` bytes: the message being appended failed.
    void Truncate(uint64_t size) {
        if (size >= written_) {
            buffer_.resize(size - written_);
            return;
        }
        buffer_.clear();
        if (::ftruncate(fd_, off_t(size)) != 0 || ::lseek(fd_, off_t(size), SEEK_SET) < 0) {
            failed_ = errno;
        }
        written_ = size;
    }

    // Makes the file durable before it is named, as the index of messages needs its messages to be
    // before their lines are; without an index the file is as durable as an .eml file, which is
    // named as soon as it is written.
    void Durable(bool durable) { durable_ = durable; }
    // Gives the file its name, made durable first when it is to be; 0 or errno.
    int Publish() {
        if (!Flush(true)) {
            return failed_;
        }
        if (durable_ && ::fsync(fd_) != 0) {
            return errno;
        }
        if (auto* file = std::get_if<mailstore::UnnamedFile>(&file_)) {
            return file->Name(path_);
        }
        return std::get<mailstore::NamedTemporary>(file_).Name(path_);
    }

    uint64_t items = 0;
    std::vector<std::string> keys; // of the messages in it, recorded once it is named

private:
    static constexpr size_t kFlushAt = 1u << 20;
    std::string path_;
    File file_;
    int fd_;
    std::string buffer_;
    uint64_t written_ = 0;
    int failed_ = 0;
    bool durable_ = true;
};

class MboxOutput final : public Common {
public:
    MboxOutput(std::optional<DuplicateIndex> index, const fs::path& outputFolder, bool unnamedFiles)
        : Common(std::move(index), outputFolder, true), unnamedFiles_(unnamedFiles) {}
    std::string Form() const override { return "mbox"; }
    void KeepRecord(engine::OutputRecord* record) override {
        record_ = record;
        tree_.ReuseExisting(Resuming());
    }
    // A folder's mbox file appears whole at its end: one the record vouches for holds every item
    // of the folder, and the folder is passed over.
    std::string Kept(const std::string&, mailstore::Item& item) override {
        if (kept_.empty()) {
            return {};
        }
        // The folder's file is kept whole; the index may lack its messages (a kill between the
        // record's line and the index's), and they are not read back out of the mbox form.
        if (index_ && !Compose(item).failed) {
            if (const Looked looked = LookUp(); !looked.duplicate) {
                (void)index_->Record({looked.key});
            }
        }
        return kept_ + " message " + std::to_string(++keptItems_);
    }
    std::string BeginFolder(const std::string& fileDirectory, const std::string& display,
                            const std::function<std::string()>&) override {
        Drop();
        kept_.clear();
        keptItems_ = 0;
        const std::string path = tree_.FolderFile(fileDirectory, display);
        if (path.empty()) {
            return {};
        }
        if (Resuming()) {
            if (record_->Vouches(path)) {
                kept_ = path;
                return path;
            }
            // Named by the killed run but not recorded (or put there by someone else): made again.
            (void)beneath::RemoveFile(path);
        }
        auto open = OpenMbox::Create(path, unnamedFiles_);
        if (!open) {
            return {};
        }
        open_ = std::move(*open);
        open_->Durable(index_.has_value());
        return path;
    }

    engine::OutputSaved Save(mailstore::Item& item, const std::string&, double oleDate) override {
        if (!open_) {
            return Failed("", "no mbox file is open");
        }
        const std::string name = open_->path() + " message " + std::to_string(open_->items + 1);
        Looked looked;
        // Formed ahead, the message comes in its mboxrd form already.
        mailstore::FormedMessage* formed = Formed(item, {}, looked);
        if (formed == nullptr) {
            const auto composed = Compose(item);
            if (composed.failed) {
                return Failed(name, composed.why, composed.failure);
            }
            looked = LookUp();
        }
        if (looked.duplicate) {
            return Saved(name, true);
        }
        const uint64_t start = open_->size();
        open_->buffer() += SeparatorLine(EnvelopeSender(looked.facts.from), ContainerDate(oleDate));
        open_->buffer() += MboxStatusFields(item.Marks());
        pst::Result<void> copied;
        if (formed != nullptr) {
            for (const std::string& piece : formed->pieces) {
                if (!open_->Append(piece)) {
                    break;
                }
            }
        } else {
            MboxrdEncoder encoder;
            copied = message_.ForEach([&](std::string_view piece) {
                encoder.Feed(piece, open_->buffer());
                return open_->Flush(false);
            });
            if (copied) {
                encoder.Finish(open_->buffer());
            }
        }
        if (!copied || !open_->Flush(false)) {
            const std::string why =
                copied ? Errno("cannot write", open_->path(), open_->error()) : copied.error().describe();
            const mailstore::Failure failure =
                copied ? OutputError(why, open_->error()) : mailstore::FailureOfWriting(copied.error());
            open_->Truncate(start);
            Forget(looked.key);
            return Failed(name, why, failure);
        }
        ++open_->items;
        if (index_) {
            open_->keys.push_back(looked.key);
        }
        return Saved(name);
    }

    engine::OutputLost EndFolder() override {
        kept_.clear();
        if (!open_) {
            return {};
        }
        engine::OutputLost lost;
        if (const int err = open_->Publish(); err != 0) {
            lost.items = open_->items;
            lost.why = Errno("cannot create", open_->path(), err);
            if (index_) {
                for (const std::string& key : open_->keys) {
                    index_->Forget(key);
                }
            }
        } else if (record_ != nullptr) {
            record_->Made(open_->path());
        }
        if (lost.items == 0 && index_) {
            FlushRecord();
            (void)index_->Record(open_->keys);
            index_->SyncLater();
        }
        open_.reset();
        return lost;
    }

    void EmptyFolder(const std::string& fileDirectory, const std::string& display) override {
        // An empty file, as for a folder above others that holds no items.
        const std::string path = tree_.FolderFile(fileDirectory, display);
        if (!path.empty()) {
            (void)beneath::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL);
        }
    }

private:
    std::unique_ptr<engine::ItemOutput> Sibling() const override {
        return std::make_unique<MboxOutput>(std::nullopt, folder_, unnamedFiles_);
    }
    // A folder left without its end (the run broke off): its file goes.
    void Drop() {
        if (open_ && index_) {
            for (const std::string& key : open_->keys) {
                index_->Forget(key);
            }
        }
        open_.reset();
    }

    MboxTree tree_;
    std::unique_ptr<OpenMbox> open_;
    std::string kept_; // the folder in hand's mbox file, complete from an earlier run
    uint64_t keptItems_ = 0;
    bool unnamedFiles_;
};

} // namespace

void RemoveDeadWorkFolders(const fs::path& outputFolder) {
    // Held for the sweep: a working folder swapped for a link after it was looked at is refused
    // when it is opened, so no file elsewhere that is named as a staged one is taken.
    const beneath::OutputRootScope scope(outputFolder, false);
    if (scope.error() != 0) {
        return;
    }
    std::error_code ec;
    for (fs::directory_iterator it(outputFolder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code kind;
        if (!name.starts_with(kWorkPrefix) || name.size() != kWorkPrefix.size() + 6 || it->is_symlink(kind) ||
            !it->is_directory(kind) || !mailstore::HasDeadRunMarker(it->path(), kWorkMarker)) {
            continue;
        }
        mailstore::RemoveLeftovers(it->path());
        RemoveWorkFolder(it->path());
    }
}

std::optional<Format> ParseFormat(std::string_view name) {
    if (name == "eml") {
        return Format::Eml;
    }
    if (name == "mbox") {
        return Format::Mbox;
    }
    if (name == "maildir") {
        return Format::Maildir;
    }
    if (name == "maildir-utf8") {
        return Format::MaildirUtf8;
    }
    return std::nullopt;
}

std::string MaildirCurName(const std::string& unique, const mailstore::ItemMarks& marks) {
    std::string name = unique + ":2,";
    if (marks.draft) {
        name += 'D';
    }
    if (marks.flagged) {
        name += 'F';
    }
    if (marks.forwarded) {
        name += 'P';
    }
    if (marks.answered) {
        name += 'R';
    }
    if (marks.read) {
        name += 'S';
    }
    if (marks.forwarded) {
        name += 'a';
    }
    return name;
}

std::string MboxStatusFields(const mailstore::ItemMarks& marks) {
    std::string fields = marks.read ? "Status: RO\n" : "Status: O\n";
    std::string x;
    if (marks.answered) {
        x += 'A';
    }
    if (marks.flagged) {
        x += 'F';
    }
    if (marks.draft) {
        x += 'T';
    }
    if (!x.empty()) {
        fields += "X-Status: " + x + "\n";
    }
    if (marks.forwarded) {
        fields += "X-Keywords: $Forwarded\n";
    }
    const unsigned mozilla = (marks.read ? 0x1u : 0u) | (marks.answered ? 0x2u : 0u) | (marks.flagged ? 0x4u : 0u) |
                             (marks.forwarded ? 0x1000u : 0u);
    char status[64];
    std::snprintf(status, sizeof status, "X-Mozilla-Status: %04x\nX-Mozilla-Status2: 00000000\n", mozilla);
    return fields + status;
}

filter::LocalDateTime ContainerDate(double oleDate) {
    if (oleDate != 0 && !std::isnan(oleDate)) {
        if (const filter::LocalDateTime date = filter::LocalDateTime::FromOleDate(oleDate); date.IsValid()) {
            return date;
        }
    }
    return filter::LocalDateTime::FromUnixSeconds(kUndatedTime);
}

int64_t ContainerTime(double oleDate) {
    const filter::LocalDateTime date = ContainerDate(oleDate);
    std::tm tm{};
    tm.tm_year = date.Year() - 1900;
    tm.tm_mon = date.Month() - 1;
    tm.tm_mday = date.Day();
    tm.tm_hour = date.Hour();
    tm.tm_min = date.Minute();
    tm.tm_sec = date.Second();
    tm.tm_isdst = -1;
    const std::time_t when = std::mktime(&tm);
    return when == std::time_t(-1) ? kUndatedTime : int64_t(when);
}

std::expected<std::unique_ptr<engine::ItemOutput>, std::string> MakeOutput(const fs::path& outputFolder,
                                                                           OutputOptions options) {
    std::optional<DuplicateIndex> index;
    if (options.skipDuplicates) {
        auto opened = DuplicateIndex::Open(outputFolder);
        if (!opened) {
            return std::unexpected(opened.error());
        }
        index.emplace(std::move(*opened));
    }
    // Earlier versions staged messages in a working folder; a killed run of theirs left one.
    RemoveDeadWorkFolders(outputFolder);
    switch (options.format) {
    case Format::Eml:
        return std::make_unique<EmlOutput>(std::move(index), outputFolder);
    case Format::Mbox:
        return std::make_unique<MboxOutput>(std::move(index), outputFolder, options.unnamedFiles);
    case Format::Maildir:
    case Format::MaildirUtf8:
        return std::make_unique<MaildirOutput>(std::move(index), outputFolder,
                                               options.format == Format::Maildir ? MaildirTree::Names::ImapUtf7
                                                                                 : MaildirTree::Names::Utf8);
    }
    return std::unexpected(std::string("unknown format"));
}

std::expected<std::unique_ptr<engine::ItemOutput>, std::string> MakeRunOutput(const fs::path& outputFolder,
                                                                              OutputOptions options) {
    if (options.format == Format::Eml && !options.skipDuplicates) {
        RemoveDeadWorkFolders(outputFolder);
        return nullptr;
    }
    return MakeOutput(outputFolder, options);
}

} // namespace container
