// Bounds-checked little-endian reading and writing of packed messages. Every
// read checks the remaining length first and only then advances, so a short or
// lying message can never be read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace driver {

class ByteReader {
 public:
  ByteReader(const unsigned char* data, size_t length) : data_(data), left_(length) {}

  size_t left() const { return left_; }

  // Copies sizeof(T) bytes into *value (T is a packed record or an integer).
  template <typename T>
  bool Read(T* value) {
    return ReadBytes(value, sizeof(T));
  }

  bool ReadBytes(void* out, size_t length) {
    if (length > left_) return false;
    if (length == 0) return true;  // out may be an empty vector's null data()
    std::memcpy(out, data_, length);
    Skip(length);
    return true;
  }

  // Points *view at the next `length` bytes without copying.
  bool View(const unsigned char** view, size_t length) {
    if (length > left_) return false;
    *view = data_;
    Skip(length);
    return true;
  }

  // Everything that is left.
  std::string Rest() {
    std::string rest(reinterpret_cast<const char*>(data_), left_);
    Skip(left_);
    return rest;
  }

 private:
  void Skip(size_t length) {
    data_ += length;
    left_ -= length;
  }

  const unsigned char* data_;
  size_t left_;
};

class ByteWriter {
 public:
  template <typename T>
  ByteWriter& Put(const T& value) {
    return PutBytes(&value, sizeof(T));
  }

  ByteWriter& PutBytes(const void* data, size_t length) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    bytes_.insert(bytes_.end(), bytes, bytes + length);
    return *this;
  }

  ByteWriter& PutString(const std::string& text) { return PutBytes(text.data(), text.size()); }

  std::vector<unsigned char> Take() { return std::move(bytes_); }

 private:
  std::vector<unsigned char> bytes_;
};

}  // namespace driver
