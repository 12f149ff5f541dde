#include <Ostrel/Basalt/CallStack.h>

#include <cxxabi.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/stacktrace.hpp>

namespace Ostrel {

std::string GetCallStack() {
  // Skip this function's own frame; the throw site is the first line.
  return boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, static_cast<std::size_t>(-1)));
}

namespace {

// The function symbols of one loaded module, by address as loaded.
class SymbolTable {
 public:
  // Reads `file`'s .symtab, or its .dynsym where it was stripped; a file that
  // cannot be read gives an empty table.
  SymbolTable(const std::string& file, std::uintptr_t bias);

  // The mangled name of the function holding `address`, or null.
  const char* Find(std::uintptr_t address) const;

 private:
  struct Symbol {
    std::uintptr_t start;
    std::uintptr_t size;  // 0: unknown, the symbol reaches the next one
    std::size_t name;     // offset into names_
  };

  void Read(const unsigned char* image, std::size_t length, std::uintptr_t bias);

  std::vector<Symbol> symbols_;
  std::string names_;
};

SymbolTable::SymbolTable(const std::string& file, std::uintptr_t bias) {
  // Through stdio, not open(2) and close(2): a program that wraps those (the
  // fault-injection tests) must not see this library's calls of them.
  std::FILE* stream = std::fopen(file.c_str(), "re");
  if (stream == nullptr) {
    return;
  }
  const int descriptor = ::fileno(stream);
  struct stat status;
  if (::fstat(descriptor, &status) == 0 && status.st_size > 0) {
    const std::size_t length = static_cast<std::size_t>(status.st_size);
    void* image = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (image != MAP_FAILED) {
      Read(static_cast<const unsigned char*>(image), length, bias);
      ::munmap(image, length);
    }
  }
  std::fclose(stream);
  std::sort(symbols_.begin(), symbols_.end(),
            [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
}

void SymbolTable::Read(const unsigned char* image, std::size_t length, std::uintptr_t bias) {
  const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(image);
  if (length < sizeof(ElfW(Ehdr)) || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
      header->e_shentsize != sizeof(ElfW(Shdr)) || header->e_shoff > length ||
      header->e_shnum > (length - header->e_shoff) / sizeof(ElfW(Shdr))) {
    return;
  }
  const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(image + header->e_shoff);
  const ElfW(Shdr)* table = nullptr;
  for (unsigned i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type == SHT_SYMTAB || (sections[i].sh_type == SHT_DYNSYM && table == nullptr)) {
      table = &sections[i];
    }
  }
  if (table == nullptr || table->sh_link >= header->e_shnum || table->sh_offset > length ||
      table->sh_size > length - table->sh_offset) {
    return;
  }
  const ElfW(Shdr)& strings = sections[table->sh_link];
  if (strings.sh_offset > length || strings.sh_size > length - strings.sh_offset || strings.sh_size == 0) {
    return;
  }
  const char* text = reinterpret_cast<const char*>(image + strings.sh_offset);
  const auto* symbol = reinterpret_cast<const ElfW(Sym)*>(image + table->sh_offset);
  const std::size_t count = table->sh_size / sizeof(ElfW(Sym));
  for (std::size_t i = 0; i < count; ++i, ++symbol) {
    const unsigned type = ELF64_ST_TYPE(symbol->st_info);
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol->st_shndx == SHN_UNDEF || symbol->st_value == 0 ||
        symbol->st_name >= strings.sh_size) {
      continue;
    }
    const char* name = text + symbol->st_name;
    const std::size_t size = strnlen(name, strings.sh_size - symbol->st_name);
    symbols_.push_back({bias + symbol->st_value, symbol->st_size, names_.size()});
    names_.append(name, size);
    names_.push_back('\0');
  }
}

const char* SymbolTable::Find(std::uintptr_t address) const {
  auto after = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                                [](std::uintptr_t at, const Symbol& symbol) { return at < symbol.start; });
  if (after == symbols_.begin()) {
    return nullptr;
  }
  const Symbol& symbol = *(after - 1);
  if (symbol.size != 0 && address - symbol.start >= symbol.size) {
    return nullptr;
  }
  return names_.c_str() + symbol.name;
}

// The loaded module holding an address: its name as shown, the file to read
// and its load bias.
struct Module {
  std::string shown;
  std::string file;
  std::uintptr_t bias = 0;
  bool found = false;
};

Module ModuleOf(std::uintptr_t address) {
  struct Search {
    std::uintptr_t address;
    Module module;
  } search{address, {}};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        Search& search = *static_cast<Search*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
          if (segment.p_type == PT_LOAD && search.address - start < segment.p_memsz) {
            search.module.bias = info->dlpi_addr;
            search.module.found = true;
            if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
              search.module.shown = search.module.file = info->dlpi_name;
            } else {
              // The main program has no name in the list.
              search.module.file = "/proc/self/exe";
              char path[4096];
              const ssize_t n = ::readlink(search.module.file.c_str(), path, sizeof path);
              search.module.shown = n > 0 ? std::string(path, static_cast<std::size_t>(n)) : search.module.file;
            }
            return 1;
          }
        }
        return 0;
      },
      &search);
  return search.module;
}

std::string Demangled(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (readable == nullptr) {
    return name;
  }
  std::string text = readable;
  std::free(readable);
  return text;
}

// How many modules have been unloaded so far.
unsigned long long Unloads() {
  unsigned long long unloads = 0;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        *static_cast<unsigned long long*>(data) = info->dlpi_subs;
        return 1;
      },
      &unloads);
  return unloads;
}

// The symbol tables read so far and each frame's text once made, for the
// process's life: a frame costs a lookup from its second time on. Both are
// dropped when a module has been unloaded, since another may take its place.
class Symbolizer {
 public:
  std::string Describe(const boost::stacktrace::stacktrace& frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    const unsigned long long unloads = Unloads();
    if (unloads != unloads_) {
      frames_.clear();
      tables_.clear();
      unloads_ = unloads;
    }
    std::string text;
    std::size_t number = 0;
    for (const boost::stacktrace::frame& frame : frames) {
      char prefix[16];
      std::snprintf(prefix, sizeof prefix, "%2zu# ", number++);
      text += prefix;
      text += Frame(reinterpret_cast<std::uintptr_t>(frame.address()));
      text += '\n';
    }
    return text;
  }

 private:
  const std::string& Frame(std::uintptr_t returnAddress) {
    std::string& text = frames_[returnAddress];
    if (!text.empty()) {
      return text;
    }
    // The call is the byte before the return address, which may be the last
    // of its function when the callee does not return.
    const std::uintptr_t address = returnAddress - 1;
    const Module module = ModuleOf(address);
    const char* name = module.found ? Table(module).Find(address) : nullptr;
    if (name != nullptr) {
      text = Demangled(name);
    } else {
      char raw[2 + 2 * sizeof(void*) + 1];
      std::snprintf(raw, sizeof raw, "0x%0*zx", static_cast<int>(2 * sizeof(void*)), returnAddress);
      text = raw;
    }
    if (module.found) {
      text += " in " + module.shown;
    }
    return text;
  }

  const SymbolTable& Table(const Module& module) {
    std::unique_ptr<SymbolTable>& table = tables_[{module.file, module.bias}];
    if (!table) {
      table.reset(new SymbolTable(module.file, module.bias));
    }
    return *table;
  }

  std::mutex mutex_;
  unsigned long long unloads_ = 0;
  std::unordered_map<std::uintptr_t, std::string> frames_;
  std::map<std::pair<std::string, std::uintptr_t>, std::unique_ptr<SymbolTable>> tables_;
};

}  // namespace

std::string GetCallStackFromSymbols() {
  // Never destroyed: a throw may come from another static's destructor.
  static Symbolizer* const symbolizer = new Symbolizer;
  return symbolizer->Describe(boost::stacktrace::stacktrace(1, static_cast<std::size_t>(-1)));
}

}  // namespace Ostrel
