#include <cstdio>
#include <string>

#include <Ostrel/IO.h>

// Exercises what crosses the library boundary: Create, the reference count,
// a virtual call, and catching the library's exception by its class.
int main() {
  std::string text;
  boost::intrusive_ptr<Ostrel::Core::IDataOutput> out = Ostrel::Core::DataOutputString::Create(&text);
  out->Write(reinterpret_cast<const Ostrel::byte*>("installed"), 9);
  try {
    out->SetPosition(100);
    return 1;
  } catch (const Ostrel::Core::IOException& e) {
    const unsigned long long* seek = boost::get_error_info<Ostrel::Core::IOException::TagSeek>(e);
    if (seek == nullptr || *seek != 100) return 1;
  }
  try {
    Ostrel::Core::DataInputFile::Create(Ostrel::ioPath("/nonexistent/consumer"));
    return 1;
  } catch (const Ostrel::Exception& e) {
    if (boost::get_error_info<Ostrel::TagCallStack>(e) == nullptr) return 1;
  }
  std::printf("consumer: %s\n", text.c_str());
  return text == "installed" ? 0 : 1;
}
