#pragma once
// One unit of a planned run (tarnwick plan / run-unit): one file, or a stretch of its folders,
// converted into an output directory chosen when the plan was made. Units of one file run at the
// same time, on other machines too, and a unit may be run again after it was killed; so a unit
// neither claims its file's directory nor passes over a folder directory that is already there,
// and an item whose file is already there was saved by an earlier attempt.
#include <cstddef>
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

    [[nodiscard]] bool Exports(size_t position) const {
        return position >= firstFolder && position < endFolder;
    }
};

} // namespace engine
