#pragma once
// JSON text of a summary. File and folder names on this system are bytes, not always UTF-8; a
// name must come out whole, so that a reader can find the file it names. Each byte that is not
// part of well-formed UTF-8 is written as the escape of the lone surrogate U+DC00 + byte
// ("\udcff" for 0xFF), the "surrogateescape" of Python's file names (PEP 383): no well-formed
// text ever gives one, so the escape is reversible (Python: os.fsencode(json.loads(text)[...]))
// and names that are UTF-8 come out as they stand.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace cli {

// `doc` as nlohmann's dump(indent) writes it, but with the escape above for bytes that are not
// UTF-8, where dump would put U+FFFD.
[[nodiscard]] std::string JsonText(const nlohmann::ordered_json& doc, int indent = 2);

// One JSON string literal, quotes included, with the same escapes.
[[nodiscard]] std::string JsonString(std::string_view bytes);

} // namespace cli
