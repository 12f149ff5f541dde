// Writes, seeks and reads a file and a string through the stream interfaces.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <Ostrel/IO.h>

using Ostrel::byte;
using Ostrel::ioSize;
using namespace Ostrel::Core;

namespace {

const byte* Bytes(const std::string& s) { return reinterpret_cast<const byte*>(s.data()); }

// Writes a greeting, patches one word in place and reads everything back.
std::string RoundTrip(IDataOutput& out, IDataInput& in) {
  const std::string greeting = "hello, streams of the world";
  out.Write(Bytes(greeting), greeting.size());
  out.SetPosition(7);
  out.Write(Bytes(std::string("STREAMS")), 7);
  std::printf("  wrote %zu bytes, patched 7 at offset 7, position now %llu\n", greeting.size(),
              static_cast<unsigned long long>(out.GetPosition()));

  in.SetPosition(0);
  std::string back(greeting.size() + 8, '\0');
  const ioSize got = in.Read(reinterpret_cast<byte*>(&back[0]), back.size());
  back.resize(got);
  in.SetPosition(7);
  std::string word(7, '\0');
  in.Read(reinterpret_cast<byte*>(&word[0]), word.size());
  std::printf("  read back %llu bytes: \"%s\"; at offset 7: \"%s\"\n", static_cast<unsigned long long>(got),
              back.c_str(), word.c_str());
  return back;
}

}  // namespace

int main() {
  try {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("ostrel-example-" + std::to_string(getpid()) + ".txt");

    std::printf("File %s:\n", path.c_str());
    std::string fromFile;
    {
      boost::intrusive_ptr<IDataOutput> out = DataOutputFile::Create(path);
      // Every Write is flushed, so a reader sees the bytes while the writer lives.
      boost::intrusive_ptr<IDataInput> in = DataInputFile::Create(path);
      fromFile = RoundTrip(*out, *in);
      std::printf("  size seen by a reader opened afterwards: %llu bytes\n",
                  static_cast<unsigned long long>(DataInputFile::Create(path)->GetSize()));
    }
    std::filesystem::remove(path);

    std::printf("String in memory:\n");
    std::string buffer;
    boost::intrusive_ptr<IDataOutput> out = DataOutputString::Create(&buffer);
    boost::intrusive_ptr<IDataInput> in = DataInputString::Create(&buffer);
    const std::string fromString = RoundTrip(*out, *in);

    try {
      in->SetPosition(buffer.size() + 1);
    } catch (const IOException& e) {
      // The items one by one, for a program that acts on them...
      std::printf("  a seek past the end is refused: IOException, position asked %llu\n",
                  *boost::get_error_info<IOException::TagSeek>(e));
    }
    try {
      DataInputFile::Create(path);
    } catch (const IOException& e) {
      // ...or all of them as one line, for a person.
      std::printf("  the removed file cannot be opened: %s\n", Ostrel::ExceptionMessage(e).c_str());
    }
    const bool same = fromFile == fromString;
    std::printf("File and string streams agree: %s\n", same ? "yes" : "NO");
    return same ? EXIT_SUCCESS : EXIT_FAILURE;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "example failed: %s\n", Ostrel::ExceptionMessageWithStack(e).c_str());
    return EXIT_FAILURE;
  }
}
