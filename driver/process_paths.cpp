/*
 * Turns process image paths into the form the driver reports and keeps the table of simulated
 * processes' paths. KernelPath maps a Linux or drive path onto the volume device, EncodeUtf16Le
 * converts the result to zero-terminated UTF-16LE, and ProcessPaths resolves an id to a path, with
 * claimed entries shadowing /proc for the same id.
 */
#include "driver/process_paths.h"

#include <unistd.h>

#include <algorithm>

namespace driver {
namespace {

constexpr char VOLUME_DEVICE[] = "\\Device\\HarddiskVolume1";
constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes one character at text[*at], advancing *at; malformed sequences,
// overlong forms and surrogates give U+FFFD and consume one byte.
char32_t DecodeUtf8(const std::string& text, size_t* at) {
  const unsigned char lead = static_cast<unsigned char>(text[*at]);
  size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // Example: "é" is C3 A9; C3 takes the two-byte branch with value 0x03, and the continuation
  // gives (0x03 << 6) | 0x29 = 0xE9, which passes the 0x80 minimum.
  if (lead < 0x80) {
    ++*at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    ++*at;
    return REPLACEMENT_CHARACTER;
  }
  if (*at + length > text.size()) {
    ++*at;
    return REPLACEMENT_CHARACTER;
  }
  for (size_t i = 1; i < length; ++i) {
    const unsigned char byte = static_cast<unsigned char>(text[*at + i]);
    if (!IsContinuation(byte)) {
      ++*at;
      return REPLACEMENT_CHARACTER;
    }
    value = (value << 6) | (byte & 0x3F);
  }
  // An overlong C0 80 decodes to 0, under its minimum 0x80, so one byte is consumed; the following
  // 0x80 then fails as a lead byte, giving two U+FFFD.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++*at;
    return REPLACEMENT_CHARACTER;
  }
  *at += length;
  return value;
}

void PutUnit(std::vector<unsigned char>* out, char16_t unit) {
  out->push_back(static_cast<unsigned char>(unit & 0xFF));
  out->push_back(static_cast<unsigned char>(unit >> 8));
}

}  // namespace

std::string KernelPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') {
    std::string rest = path;
    std::replace(rest.begin(), rest.end(), '/', '\\');
    return VOLUME_DEVICE + rest;
  }
  if (path.size() >= 2 && (path[0] == 'C' || path[0] == 'c') && path[1] == ':') {
    return VOLUME_DEVICE + path.substr(2);
  }
  return path;
}

std::vector<unsigned char> EncodeUtf16Le(const std::string& utf8) {
  std::vector<unsigned char> out;
  size_t at = 0;
  while (at < utf8.size()) {
    const char32_t value = DecodeUtf8(utf8, &at);
    // Example: U+1F600 gives offset 0xF600, so the pair is 0xD83D and 0xDE00 (0xDC00 + 0x200).
    if (value >= 0x10000) {
      const char32_t offset = value - 0x10000;
      PutUnit(&out, static_cast<char16_t>(0xD800 + (offset >> 10)));
      PutUnit(&out, static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
    } else {
      PutUnit(&out, static_cast<char16_t>(value));
    }
  }
  PutUnit(&out, 0);
  return out;
}

bool ReadProcessExecutable(uint32_t processId, std::string* path) {
  const std::string link = "/proc/" + std::to_string(processId) + "/exe";
  char buffer[4096];
  const ssize_t length = readlink(link.c_str(), buffer, sizeof(buffer));
  // readlink writes no terminator, and a result filling the whole buffer may be cut short, so it
  // is refused.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof(buffer)) return false;
  path->assign(buffer, static_cast<size_t>(length));
  return true;
}

bool ProcessPaths::Claim(uint32_t processId, const std::string& path, uint32_t* assigned) {
  // A known path reuses its synthetic id before the capacity check, so a repeat claim succeeds
  // even with the table full.
  if (processId == 0) {
    auto known = synthetic_.find(path);
    if (known != synthetic_.end()) {
      *assigned = known->second;
      return true;
    }
  }
  // Re-claiming an id already present is allowed when full and only overwrites its path.
  if (paths_.size() >= MAX_SIMULATED_PROCESSES && paths_.count(processId) == 0) return false;
  if (processId == 0) {
    processId = nextSynthetic_++;
    synthetic_[path] = processId;
  }
  paths_[processId] = path;
  *assigned = processId;
  return true;
}

bool ProcessPaths::Lookup(uint32_t processId, std::string* path) const {
  auto claimed = paths_.find(processId);
  if (claimed != paths_.end()) {
    *path = claimed->second;
    return true;
  }
  return ReadProcessExecutable(processId, path);
}

}  // namespace driver
