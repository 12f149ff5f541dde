#pragma once

// The tool's JSON output, made with one library so that it is always valid.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace ostrelio {

// Keys stay in the order they are set.
using Json = nlohmann::ordered_json;

// Sets object[key] to `text`. JSON strings are UTF-8, paths are any bytes: a
// text that is not valid UTF-8 is stored with each invalid sequence replaced
// by U+FFFD, and object[key + "_bytes"] then holds its exact bytes in
// lowercase hex. A valid text gets no "_bytes" key.
void SetText(Json& object, const std::string& key, const std::string& text);

// As SetText, and null for an empty text.
void SetTextOrNull(Json& object, const std::string& key, const std::string& text);

// True when `text` is valid UTF-8.
bool IsUtf8(const std::string& text);

// The bytes as lowercase hex digits, `separator` between two bytes.
std::string Hex(const void* data, std::size_t size, const char* separator = "");

// `value` on one line.
std::string DumpJson(const Json& value);

}  // namespace ostrelio
