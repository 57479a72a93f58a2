#pragma once
// The messages already in an output folder, for --skip-duplicates: one line per message saved,
// "DIGEST MESSAGE-ID\n" (the SHA-256 of its .eml bytes in hex, and its Message-ID, or "-" when it
// has none), in a file of the output folder that every run into it reads and extends.
//
// A line is added only after its message is in place under its final name, with one write of
// whole lines to a file opened for appending, so a run killed at any moment leaves a file that
// names no message the output lacks (at worst, one it has: that message is then written again
// by the next run, never lost). A line cut short by a crash has no line end and is passed over;
// the next run ends it first. Two runs into the same folder at once may both write a message.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace container {

inline constexpr std::string_view kIndexFileName = ".tarnwick-messages";

class DuplicateIndex {
public:
    // Reads (or starts) the index file of `outputFolder`.
    static std::expected<DuplicateIndex, std::string> Open(const std::filesystem::path& outputFolder);
    DuplicateIndex(DuplicateIndex&& other) noexcept;
    DuplicateIndex& operator=(DuplicateIndex&&) = delete;
    DuplicateIndex(const DuplicateIndex&) = delete;
    ~DuplicateIndex();

    // The key of a message: its digest and Message-ID.
    [[nodiscard]] static std::string Key(const std::string& digest, const std::string& messageId);

    // Whether a message of this key is in the output, or was saved earlier in this run.
    [[nodiscard]] bool Seen(const std::string& key) const { return keys_.contains(key); }
    // A message of this key is being saved: later ones are its duplicates.
    void Add(const std::string& key) { keys_.insert(key); }
    // Its save failed after all.
    void Forget(const std::string& key) { keys_.erase(key); }
    // The messages of these keys are in place: their lines are written.
    std::expected<void, std::string> Record(const std::vector<std::string>& keys);
    // Makes the lines written so far durable.
    std::expected<void, std::string> Sync();
    // Has them made durable on a thread of the index's own, so the caller does not wait for the
    // disk; the index's end waits for it and syncs once more.
    void SyncLater();

    [[nodiscard]] const std::filesystem::path& Path() const { return path_; }

private:
    DuplicateIndex(std::filesystem::path path, int fd);
    std::filesystem::path path_;
    int fd_ = -1;
    std::unordered_set<std::string> keys_;
    struct Syncer;
    std::unique_ptr<Syncer> syncer_;
};

} // namespace container
