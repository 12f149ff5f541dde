#include <gtest/gtest.h>
#include <glog/logging.h>

// glibc's tzset guards its state with a lock of its own, which TSan does not
// see; glog calls it for each record, so two threads that log race only in
// TSan's eyes. The suppression names that libc frame alone.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:tzset_internal\n";
}

// Tests see glog's lines through LogCapture sinks; glog writes no files and
// nothing to stderr below ERROR.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  FLAGS_logtostderr = false;
  FLAGS_alsologtostderr = false;
  FLAGS_stderrthreshold = google::GLOG_FATAL;
  FLAGS_minloglevel = google::GLOG_INFO;
  google::InitGoogleLogging(argv[0]);
  for (int severity = google::GLOG_INFO; severity < google::NUM_SEVERITIES; ++severity) {
    google::SetLogDestination(severity, "");
  }
  return RUN_ALL_TESTS();
}
