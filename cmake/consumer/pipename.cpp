#include <cstdio>
#include <string>

#include <glog/logging.h>

#include <Ostrel/IPCTools.h>

// Links only the library's package, yet configures glog: the package hands
// glog on to its users.
int main(int, char** argv) {
  FLAGS_minloglevel = google::GLOG_WARNING;
  google::InitGoogleLogging(argv[0]);
  const std::string name = Ostrel::Core::GeneratePipeName();
  std::printf("pipename: %s\n", name.c_str());
  return name.empty() ? 1 : 0;
}
