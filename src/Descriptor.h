#pragma once

// The one owner of a system descriptor in the library: it is closed exactly
// once, when its owner goes or by Close, and close is never retried.

namespace Ostrel {
namespace Core {

class Descriptor {
 public:
  Descriptor() = default;
  // Takes ownership of `descriptor`; -1 for none.
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  // Closes silently: a destructor has nobody to tell.
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : descriptor_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  // -1 for none.
  int get() const { return descriptor_; }
  explicit operator bool() const { return descriptor_ >= 0; }
  // Hands the descriptor on; this object owns none after.
  int release() {
    const int descriptor = descriptor_;
    descriptor_ = -1;
    return descriptor;
  }
  // Closes the one held (silently), then owns `descriptor`.
  void reset(int descriptor = -1);
  // Logs `closing` at INFO, closes, and logs `failed` at WARNING when close
  // fails; owns none after, whatever close said. Nothing for none.
  void Close(const char* closing, const char* failed);

 private:
  int descriptor_ = -1;
};

}  // namespace Core
}  // namespace Ostrel
