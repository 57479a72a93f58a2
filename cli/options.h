#pragma once
// Walks the words of a verb's command line: options may stand before, between and after the file
// names, "--name=value" and "--name value" both give a value, and after "--" every word is a
// file name.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cli {

class ArgReader {
public:
    explicit ArgReader(std::span<const std::string> args) : args_(args) {}

    bool More() {
        if (!operandsOnly_ && next_ < args_.size() && args_[next_] == "--") {
            operandsOnly_ = true;
            ++next_;
        }
        return next_ < args_.size();
    }
    std::string Next() { return args_[next_++]; }

    // Whether `word` (just read) is an option rather than a file name.
    bool IsOption(const std::string& word) const {
        return !operandsOnly_ && word.size() > 1 && word[0] == '-';
    }

    // Whether `word` is the option `name`, alone or as "name=value".
    bool Is(const std::string& word, std::string_view name) const {
        return IsOption(word) && (word == name || (word.starts_with(name) && word.size() > name.size() &&
                                                   word[name.size()] == '=' && name.starts_with("--")));
    }

    // The value of option `name` read as `word`: after its "=", or the next word. Empty when none.
    std::optional<std::string> Value(const std::string& word, std::string_view name) {
        if (word.size() > name.size()) {
            return word.substr(name.size() + 1);
        }
        if (next_ < args_.size()) {
            return args_[next_++];
        }
        return std::nullopt;
    }

private:
    std::span<const std::string> args_;
    size_t next_ = 0;
    bool operandsOnly_ = false;
};

} // namespace cli
