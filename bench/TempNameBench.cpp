// Temporary names per second.
//
//   TempName/ostrel        GenerateTempFileName: a fresh generator per call,
//                          seeded from one entropy read
//   TempName/baseline      one UUID text from a generator kept across calls
//   TempName/default_seed  a fresh generator seeded as boost does by default
//                          (one entropy read per state word)

#include <boost/random/mersenne_twister.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <Ostrel/IPCTools.h>

namespace {

void TempName_ostrel(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Ostrel::Core::GenerateTempFileName());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void TempName_baseline(benchmark::State& state) {
  boost::random::mt19937 engine;
  boost::uuids::basic_random_generator<boost::random::mt19937> generator(engine);
  for (auto _ : state) {
    benchmark::DoNotOptimize(boost::uuids::to_string(generator()));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void TempName_default_seed(benchmark::State& state) {
  for (auto _ : state) {
    boost::uuids::basic_random_generator<boost::random::mt19937> generator;
    benchmark::DoNotOptimize(boost::uuids::to_string(generator()));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(TempName_ostrel)->Name("TempName/ostrel");
BENCHMARK(TempName_baseline)->Name("TempName/baseline");
BENCHMARK(TempName_default_seed)->Name("TempName/default_seed");

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  FLAGS_minloglevel = google::GLOG_WARNING;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
