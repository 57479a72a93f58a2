#pragma once
// The mail-store operations the conversion engine calls: session, store, folder, the two kinds of
// collection, and item. The product implements them over the PST reader and the EML writer
// (mailstore/pst_session.h); engine tests put a fake store behind the same classes.
//
// Each operation reports its own failure as a value. Callers go through Ask/Call below, which try
// an operation once more when it fails and then give the empty result (no object, empty text, 0,
// false); the item date is the one operation called without that retry. Releasing an object is
// destroying it.
#include "eml/sink.h"

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace mailstore {

class MessageForm;
struct FormedMessage;

// Why an operation failed, with the reader's structure kept, so a caller can tell an object that
// is not there from one that is damaged or a file that could not be read.
enum class FailureKind {
    Other,    // a refusal of the session itself (bad index, format code, ...)
    NotFound, // the store has no such object
    Damaged,  // the store's bytes fail a check
    Io,       // the file or the output could not be read or written
    Limit,    // a cap on depth or size was reached
    // Not a loss: an item's content that was read whole but is kept as stored, because the output
    // has no form for it (a recurrence in another calendar than the Gregorian).
    Unrendered,
};

// Where a failure lies: the store's structures, one item's content, or the output.
enum class FailureSide { Store, Item, Output };

struct Failure {
    std::string message; // lower case, says what failed and where
    FailureKind kind = FailureKind::Other;
    uint64_t node = 0;   // the store's node id involved, 0 when none
    uint64_t block = 0;  // the store's block id involved, 0 when none
    uint64_t offset = 0; // the file offset involved, 0 when unknown
    FailureSide side = FailureSide::Store;
    int osError = 0;     // errno of the failed system call, 0 when none
};

// An output failure that every later write would meet as well: the disk or the quota is full, the
// file system is read-only or fails. A run stops at the first one rather than fail every item after.
inline bool WillRepeat(const Failure& f) {
    return f.side == FailureSide::Output &&
           (f.osError == ENOSPC || f.osError == EDQUOT || f.osError == EROFS || f.osError == EIO);
}
template <class T> using Result = std::expected<T, Failure>;

// The format code of save-as-file that asks for an RFC 822 file.
inline constexpr int kSaveAsRfc822 = 1024;

// The states a mail client shows beside a message, which mailbox formats keep outside the
// message's bytes (Maildir's flags).
struct ItemMarks {
    bool read = false;
    bool answered = false;
    bool forwarded = false;
    bool flagged = false; // flagged for follow-up and not yet complete
    bool draft = false;   // never sent
    friend bool operator==(const ItemMarks&, const ItemMarks&) = default;
};

class Item {
public:
    virtual ~Item() = default;
    // Non-empty for an item the engine saves; the product gives the message class.
    virtual Result<std::string> Text() = 0;
    // An OLE Automation date in local time (days since 30 December 1899); 0 when the item has none.
    virtual Result<double> Date() = 0;
    // Writes the item as an RFC 822 file at `path`. Never replaces a file that is already there.
    virtual Result<void> SaveAsFile(const std::filesystem::path& path, int format) = 0;
    // Writes the item's RFC 822 message into `sink`, the same bytes SaveAsFile gives: for outputs
    // that are no file of its own (a mailbox, an IMAP account). A failure leaves `sink` with part
    // of the message, or none.
    virtual Result<void> WriteMessage(eml::Sink& sink) {
        (void)sink;
        return std::unexpected(Failure{"writing a message into a stream is not supported"});
    }
    // Not an operation: what of the item could not be read while it was read and saved (a block
    // whose checksum fails, an attachment cut short). Empty when the item was read whole. An item
    // saved with such losses holds what could be read, and says what is missing in its parts.
    // Entries of kind Unrendered are notes on content kept as stored, not losses.
    virtual std::vector<Failure> Damage() { return {}; }
    // Not an operation: the item's marks; none when the item cannot be read.
    virtual ItemMarks Marks() { return {}; }
    // Not an operation: the item's message as work done ahead of the caller composed it through
    // `form`'s filter (mailstore/message_form.h), its bytes in memory or in a file without a name
    // made in `dir` when that is not empty, or in some directory of an earlier call's; the item
    // owns it. nullptr when nothing was composed so: the caller composes it with WriteMessage.
    // The items after this one are then composed ahead in that form.
    virtual FormedMessage* Formed(const std::shared_ptr<const MessageForm>& form, const std::filesystem::path& dir) {
        (void)form;
        (void)dir;
        return nullptr;
    }
};

class ItemCollection {
public:
    virtual ~ItemCollection() = default;
    virtual Result<int32_t> Count() = 0;
    virtual Result<std::unique_ptr<Item>> ItemAt(uint32_t index) = 0; // 1 to Count()
};

class Folder;

class FolderCollection {
public:
    virtual ~FolderCollection() = default;
    virtual Result<int32_t> Count() = 0;
    virtual Result<std::unique_ptr<Folder>> FolderAt(int32_t index) = 0; // 1 to Count()
};

class Folder {
public:
    virtual ~Folder() = default;
    // "\\Store\Level\Level": two backslashes, the store's name, then one backslash before each
    // level. The session's FolderByPath gives this same folder back for it.
    virtual Result<std::string> Path() = 0;
    virtual Result<std::unique_ptr<ItemCollection>> Items() = 0;
    virtual Result<std::unique_ptr<FolderCollection>> Subfolders() = 0;
};

class Store {
public:
    virtual ~Store() = default;
    virtual Result<std::unique_ptr<Folder>> RootFolder() = 0;
    // Not an operation: damage met outside any item since the last call (the file is shorter
    // than its header says, a folder's table is unreadable and its items were found another way).
    virtual std::vector<Failure> TakeDamage() { return {}; }
};

class Session {
public:
    virtual ~Session() = default;
    // Says which mail system the session works with; empty when there is none to work with.
    virtual Result<std::string> MailSystemText() = 0;
    virtual Result<std::unique_ptr<Store>> OpenPstStore(const std::filesystem::path& file) = 0;
    virtual Result<std::unique_ptr<Folder>> FolderByPath(const std::string& path) = 0;
    virtual Result<bool> LoggedOn() = 0;
    virtual Result<void> LogOff() = 0;
    // Not an operation but a hint: which item dates the run will save, so that work a session does
    // ahead of the engine can pass over the others. The session may call it on threads of its own.
    // Sessions that do nothing ahead ignore it.
    virtual void HintSaved(std::function<bool(double date)> willSave) { (void)willSave; }
    // Not an operation: the folder, made for this run, that the items of the next store are saved
    // under, until the next call. The product's session first clears away what runs that died
    // while writing left there and beside it, and keeps such leftovers of its own findable.
    virtual void SavingUnder(const std::filesystem::path& dir) { (void)dir; }
    // Not operations: the threads beside the caller's that the session was made to use for work
    // it does ahead, and how many of them it may use from now on, for the store it holds open and
    // those it opens later (at most Threads()). A run that converts several files at once shares
    // one such budget among the sessions of its files. Sessions that do nothing ahead have none.
    [[nodiscard]] virtual unsigned Threads() const { return 0; }
    virtual void UseThreads(unsigned n) { (void)n; }
};

// What a wrapped call gave: the value, or the empty value and the reason of the second failure.
template <class T> struct Answer {
    T value{};
    bool failed = false;
    std::string why;
    Failure failure; // the second failure, whole
};

namespace detail {
template <class R> struct Unwrapped;
template <class T> struct Unwrapped<Result<T>> { using type = T; };
template <> struct Unwrapped<Result<void>> {
    using type = bool; // true when done
};
} // namespace detail

// Calls `op` on `object`; when it fails, calls it once more with the same arguments; when that
// fails too, gives the empty result with the reason. A missing object gives the empty result.
template <class Object, class Op, class... Args>
auto Ask(Object* object, Op op, const Args&... args)
    -> Answer<typename detail::Unwrapped<std::invoke_result_t<Op, Object*, const Args&...>>::type> {
    using R = std::invoke_result_t<Op, Object*, const Args&...>;
    Answer<typename detail::Unwrapped<R>::type> answer;
    if (object == nullptr) {
        answer.failed = true;
        answer.why = "no object";
        return answer;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        R result = (object->*op)(args...);
        if (result) {
            if constexpr (std::is_void_v<typename R::value_type>) {
                answer.value = true;
            } else {
                answer.value = std::move(*result);
            }
            return answer;
        }
        answer.failure = std::move(result.error());
        answer.why = answer.failure.message;
    }
    answer.failed = true;
    return answer;
}

// Ask without the reason: the value or the empty result.
template <class Object, class Op, class... Args> auto Call(Object* object, Op op, const Args&... args) {
    return Ask(object, op, args...).value;
}

} // namespace mailstore
