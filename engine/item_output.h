#pragma once
// Where the run puts the items it saves, when not as one .eml file each under the engine's own
// names: another container (mbox, Maildir), or .eml files that are first checked against the
// messages already in the output. The run calls it for each exported folder that has items:
// BeginFolder, Save for every item to save, EndFolder, in that order, one folder at a time.
#include "mailstore/mailstore.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace engine {

class OutputRecord;

struct OutputSaved {
    bool failed = false;
    bool duplicate = false; // already in the output; not written again
    std::string name;       // what the log calls the saved item
    std::string why;        // when failed
    mailstore::Failure failure; // when failed: where and why, whole
};

struct OutputLost {
    uint64_t items = 0; // saved in the folder, and lost with it after all
    std::string why;
};

class ItemOutput {
public:
    virtual ~ItemOutput() = default;
    // Makes the place of folder `display` of the file whose output directory is `fileDirectory`
    // and gives its path (a directory ends in a separator), or "" when it cannot be made.
    // `emlDirectory` makes the folder's directory of the .eml tree, for outputs that keep it.
    virtual std::string BeginFolder(const std::string& fileDirectory, const std::string& display,
                                    const std::function<std::string()>& emlDirectory) = 0;
    // Saves one item; `emlName` is the file the .eml tree would give it, `oleDate` its date.
    virtual OutputSaved Save(mailstore::Item& item, const std::string& emlName, double oleDate) = 0;
    // The folder's last item was saved, or the run stops: whatever the folder's items wait for
    // is done. Gives the items that were counted as saved and are lost after all.
    virtual OutputLost EndFolder() = 0;
    // Folder `display` holds no items: an output that shows every folder of the store makes its
    // place all the same (BeginFolder is not called for it).
    virtual void EmptyFolder(const std::string& fileDirectory, const std::string& display) {
        (void)fileDirectory;
        (void)display;
    }

    // What this output is, as a resumable run records it: a run of another form never takes up
    // the files of this one.
    [[nodiscard]] virtual std::string Form() const { return "items"; }
    // The record of the file about to be converted (engine/resume_record.h), or nullptr when the
    // run keeps none; set before its first folder and cleared after its last. A resumed record
    // lists what an earlier run made: what is already there is taken up rather than numbered
    // around. The output adds to it what it makes, once it is complete there.
    virtual void KeepRecord(OutputRecord* record) { (void)record; }
    // On resume: the name of item `emlName` when the earlier run completed it in this output, as
    // the record vouches; "" when it is to be saved. Asked instead of Save, and only while a
    // resumed record is kept; `item` is there for an output that must know more of it than its name.
    [[nodiscard]] virtual std::string Kept(const std::string& emlName, mailstore::Item& item) {
        (void)emlName;
        (void)item;
        return {};
    }
    // An output of the same kind for a lane of the run that converts other files at the same
    // time, each file into its own output directory; used by that lane's thread only. nullptr
    // when the run's files must go one after another through this output (one container for
    // them all, or the first copy of a message kept in list order).
    [[nodiscard]] virtual std::unique_ptr<ItemOutput> ForLane() { return nullptr; }
};

} // namespace engine
