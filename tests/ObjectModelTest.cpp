#include <gtest/gtest.h>

#include <Ostrel/IO.h>

namespace Ostrel {
namespace Core {
namespace {

TEST(ObjectModel, FreshObjectHasOneReferenceAndCopiesShareIt) {
  std::string text = "abc";
  boost::intrusive_ptr<IDataInput> input = DataInputString::Create(&text);
  EXPECT_EQ(1, input->GetRefCount());
  boost::intrusive_ptr<IByteDataInput> same = input;
  EXPECT_EQ(2, input->GetRefCount());
}

}  // namespace
}  // namespace Core
}  // namespace Ostrel
