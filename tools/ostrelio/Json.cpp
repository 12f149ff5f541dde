/*
 * Makes text and bytes fit for JSON output. Validity is judged by the JSON library itself: a text
 * goes through DumpJson and back, and any difference shows that something was replaced.
 */
#include "Json.h"

namespace ostrelio {

std::string DumpJson(const Json& value) {
  // SetText leaves no invalid text behind; replace is the fallback that keeps
  // the output valid whatever else a command stores.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string Hex(const void* data, std::size_t size, const char* separator) {
  static const char kDigits[] = "0123456789abcdef";
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  std::string hex;
  for (std::size_t i = 0; i < size; ++i) {
    if (i > 0) hex += separator;
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0xf];
  }
  return hex;
}

namespace {

// The bytes 61 ff 62 come back as "a", U+FFFD, "b".
std::string WithReplacements(const std::string& text) {
  return Json::parse(DumpJson(Json(text))).get<std::string>();
}

}  // namespace

bool IsUtf8(const std::string& text) { return WithReplacements(text) == text; }

void SetText(Json& object, const std::string& key, const std::string& text) {
  const std::string valid = WithReplacements(text);
  object[key] = valid;
  // A text that already holds a genuine U+FFFD is valid, comes back equal and gets no hex copy.
  if (valid == text) return;
  object[key + "_bytes"] = Hex(text.data(), text.size());
}

void SetTextOrNull(Json& object, const std::string& key, const std::string& text) {
  if (text.empty()) {
    object[key] = nullptr;
  } else {
    SetText(object, key, text);
  }
}

}  // namespace ostrelio
