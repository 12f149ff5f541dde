/*
 * Pins down endpoints that hold a path but transfer no data, going through the concrete factories
 * and then the IDataInput and IDataOutput interfaces. One test compares the disk before and after
 * the calls, the other checks the returned values and the buffer handed to them.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include <Ostrel/IO.h>

#include "TestSupport.h"

namespace Ostrel {
namespace Core {
namespace {

// They carry the path and nothing else: no file is created, opened or changed.
TEST(NameOnlyEndpoints, LeaveTheFileSystemAloneAndKeepThePath) {
  Testing::TempDir dir;
  const std::string absent = dir.File("absent");
  const std::string existing = dir.File("existing");
  // The temporary stream closes at the end of this statement, so "keep" is on disk before an
  // endpoint gets the path.
  std::ofstream(existing, std::ios::binary) << "keep";

  EXPECT_EQ(absent, DataOutputFF::Create(absent)->GetFilename().utf8string());
  EXPECT_EQ(absent, DataInputFF::Create(absent)->GetFilename().utf8string());
  EXPECT_FALSE(std::filesystem::exists(absent));

  boost::intrusive_ptr<IDataOutput> output = DataOutputFF::Create(existing);
  output->Write(reinterpret_cast<const byte*>("lost"), 4);
  output->SetSize(0);
  // Releases the output before the file is read back, so a change made only on destruction would
  // show too.
  output.reset();
  std::string content;
  std::getline(std::ifstream(existing), content);
  EXPECT_EQ("keep", content);

  EXPECT_TRUE(DataInputFF::Create("")->GetFilename().empty());
}

TEST(NameOnlyEndpoints, MoveNoByteAndKeepSizeAndPositionAtZero) {
  byte buffer[100];
  // With a nonzero fill, a Read that returned 0 but cleared the buffer would still lower the count
  // below 100.
  std::fill(std::begin(buffer), std::end(buffer), 0x77);

  boost::intrusive_ptr<IDataInput> input = DataInputFF::Create("/some/file");
  EXPECT_EQ(0u, input->Read(buffer, sizeof buffer));
  EXPECT_EQ(std::count(std::begin(buffer), std::end(buffer), 0x77), 100) << "Read touched the buffer";
  input->SetPosition(123);
  EXPECT_EQ(0u, input->GetPosition());
  EXPECT_EQ(0u, input->GetSize());

  boost::intrusive_ptr<IDataOutput> output = DataOutputFF::Create("/some/file");
  EXPECT_EQ(0u, output->Write(buffer, sizeof buffer));
  output->SetPosition(123);
  output->SetSize(123);
  EXPECT_EQ(0u, output->GetPosition());
  EXPECT_EQ(0u, output->GetSize());
}

}  // namespace
}  // namespace Core
}  // namespace Ostrel
