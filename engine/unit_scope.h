#pragma once
// One unit of a planned run (tarnwick plan / run-unit): one file, or a stretch of its folders,
// converted into an output directory chosen when the plan was made. Units of one file run at the
// same time, on other machines too, and a unit may be run again after it was killed; so a unit
// neither claims its file's directory nor passes over a folder directory that is already there,
// and an item whose file is already there was saved by an earlier attempt.
#include <cstddef>
#include <functional>
#include <string>

namespace engine {

struct UnitScope {
    // The file's output directory (no separator at the end), fixed by the plan.
    std::string outputDirectory;
    // The folders this unit exports: positions [firstFolder, endFolder) of the folder walk, in the
    // order the run lists them (the top first, then depth first). The whole file: 0 and SIZE_MAX.
    size_t firstFolder = 0;
    size_t endFolder = SIZE_MAX;
    // The count of folders the walk found when the plan was made; the file has changed since
    // when the walk finds another count, and the unit is refused. 0: not checked.
    size_t folderCount = 0;

    // Whether the file found at an item's name is one an earlier attempt at this unit made (its
    // record vouches for it, as it is now). One that is not is anyone's: it is replaced, not
    // counted as saved. Unset: every regular file there is taken as the unit's own.
    std::function<bool(const std::string& path)> madeBefore;
    // Told of each item file this unit made, once it is there whole, so that the unit can vouch
    // for it when it is run again.
    std::function<void(const std::string& path)> made;

    [[nodiscard]] bool Exports(size_t position) const {
        return position >= firstFolder && position < endFolder;
    }
};

} // namespace engine
