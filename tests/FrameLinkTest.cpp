// The frame link in one process: its control messages and the checks each
// side makes of them, bad pools and addresses, Cancel of a waiting Loan and
// Receive, slots all lent and given back, and hostile peers spoken to by
// hand over the rendezvous socket, as senders (greetings, descriptors and
// messages that break the rules) and as receivers (releases that do, and
// attempts to write the pool through the descriptor it received).

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Ostrel/CommunicationChannel.h>
#include <Ostrel/DataInputOutputSocket.h>
#include <Ostrel/Exceptions.h>
#include <Ostrel/FrameLink.h>
#include <Ostrel/SocketListener.h>

#include "CommunicationChannelDoubles.h"
#include "ErrorItems.h"
#include "FrameLinkMessages.h"
#include "FrameLinkSupport.h"
#include "TestSupport.h"

namespace Ostrel {
namespace Core {
namespace {

using Testing::CatchAs;
using Testing::Eventually;
using Testing::FillFrame;
using Testing::FrameIsWhole;
using Testing::ItemsOf;
using Testing::LogCapture;
using Testing::OpenDescriptors;
using Testing::TempDir;
using Testing::Watchdog;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

typedef boost::intrusive_ptr<IByteDataInputOutput> SocketPtr;
typedef std::vector<byte> Bytes;

// The bound for waits that are expected to succeed. Waits that are expected to run out use 20 ms
// instead, so a passing run spends little time in them.
const std::chrono::milliseconds kLong(20000);

// The process number keeps two runs on one machine apart, and the counter keeps apart the
// addresses made within one run: "link" asked for first in process 812 gives
// shm:@ostrel-link-812-1. The counter is a plain int, so call this from one thread at a time.
std::string UniqueName(const char* what) {
  static int count = 0;
  return "shm:@ostrel-" + std::string(what) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
}

// Encodes without judging the values, so the same helper makes correct announcements and ones with
// a slot or size the pool does not have. The 21 bytes are the kind, 8 of sequence, 4 of slot and 8
// of size.
Bytes Frame(std::uint64_t sequence, std::uint32_t slot, ioSize size) {
  Bytes message(kFrameMessageSize);
  EncodeFrame(sequence, slot, size, message.data());
  return message;
}

// Five bytes, the kind and then 4 of slot. As with Frame, any slot number is encoded, whether or
// not it exists or is lent.
Bytes Released(std::uint32_t slot) {
  Bytes message(kReleasedMessageSize);
  EncodeReleased(slot, message.data());
  return message;
}

// Encodes impossible geometries as readily as good ones. The refusals under test come from the
// side that decodes, so this helper must not throw or correct anything.
Bytes Greeting(ioSize slotSize, std::uint32_t slotCount) {
  Bytes greeting(kGreetingSize);
  EncodeGreeting(slotSize, slotCount, greeting.data());
  return greeting;
}

// Works on its own copy, so the caller's bytes stay whole. A `size` above the current one would
// pad with zeros instead of cutting.
Bytes Prefix(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// A memory file of `size` bytes with `seals` added (-1: sealing not allowed).
int MemoryFile(ioSize size, int seals) {
  // Three kinds of file come out of `seals`: with -1 sealing is not allowed at all, with 0 it is
  // allowed but no seal is set, and a positive value is the set of seals to add.
  const int file = ::memfd_create("hostile", MFD_CLOEXEC | (seals >= 0 ? MFD_ALLOW_SEALING : 0));
  // The size is set before the seals: a new memory file is empty, and once F_SEAL_GROW is on, this
  // ftruncate would fail.
  if (file < 0 || ::ftruncate(file, static_cast<off_t>(size)) != 0) throw std::runtime_error("memfd");
  if (seals > 0 && ::fcntl(file, F_ADD_SEALS, seals) != 0) throw std::runtime_error("seals");
  return file;
}

// The full set a real sender puts on its pool, which the last test reads back from a received
// descriptor. F_SEAL_FUTURE_WRITE refuses new writes and new writable mappings but leaves a
// mapping made earlier writable, and F_SEAL_SEAL fixes the set for good.
const int kSealed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL;

// Sends the bytes and the descriptors in one message, so that the descriptors arrive along with
// the first of the bytes. The kernel gives the peer duplicates, so the caller still owns the
// descriptors it passed and has to close them.
void SendWithDescriptors(int socket, const Bytes& bytes, const std::vector<int>& descriptors) {
  // iovec has no const form; sendmsg only reads through the pointer.
  iovec piece{const_cast<byte*>(bytes.data()), bytes.size()};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * std::max<std::size_t>(descriptors.size(), 1)));
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  // With no descriptors the control fields stay null and zero, so the peer gets a greeting without
  // any control data, which is different from a control message holding none.
  if (!descriptors.empty()) {
    message.msg_control = control.data();
    // msg_controllen has to be set before CMSG_FIRSTHDR, which returns null when the length is too
    // small for a header. It counts the padded space while cmsg_len below counts only header and
    // data: for one int on a 64-bit system that is 24 against 20.
    message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
    cmsghdr* attached = CMSG_FIRSTHDR(&message);
    attached->cmsg_level = SOL_SOCKET;
    attached->cmsg_type = SCM_RIGHTS;
    attached->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    std::memcpy(CMSG_DATA(attached), descriptors.data(), sizeof(int) * descriptors.size());
  }
  // A short send counts as a failure, since the rest of the bytes would never follow. MSG_NOSIGNAL
  // turns a peer that has already closed into an error here instead of a SIGPIPE that ends the
  // whole test process.
  if (::sendmsg(socket, &message, MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("sendmsg");
  }
}

// The cast is to a reference, so a socket of another type throws std::bad_cast instead of yielding
// a wrong handle.
int HandleOf(const SocketPtr& socket) { return dynamic_cast<DataInputOutputSocket&>(*socket).GetSocketHandle(); }

// True once the peer of `socket` has closed it: a read gives end of stream.
bool SeesEnd(int socket) {
  // poll also wakes for data, so the recv is what decides: 0 is the end of the stream, 1 means a
  // byte was waiting (and is now consumed), and -1 is an error. The last two, like a poll that
  // runs out after 20 seconds, give false.
  pollfd watched{socket, POLLIN, 0};
  if (::poll(&watched, 1, static_cast<int>(kLong.count())) != 1) return false;
  char one;
  return ::recv(socket, &one, 1, 0) == 0;
}

// ---------------------------------------------------------------------------
// The messages and the ledger

TEST(FrameLinkMessages, EachKindRoundTrips) {
  ControlMessage m;
  // Nearly every byte of the three numbers differs from its neighbours, so a swapped byte order or
  // two exchanged fields cannot pass unnoticed. The expected bytes fix the layout itself, lowest
  // byte first, which a mere round trip would not.
  const Bytes frame = Frame(0x0102030405060708, 0x0a0b0c0d, 0x1112131415161718);
  EXPECT_EQ((Bytes{'F', 8, 7, 6, 5, 4, 3, 2, 1, 0x0d, 0x0c, 0x0b, 0x0a, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11}),
            frame);
  ASSERT_EQ("", DecodeControl(frame.data(), frame.size(), &m));
  EXPECT_EQ(ControlKind::kFrame, m.kind);
  EXPECT_EQ(0x0102030405060708u, m.sequence);
  EXPECT_EQ(0x0a0b0c0du, m.slot);
  EXPECT_EQ(0x1112131415161718u, m.size);

  const Bytes released = Released(0x01020304);
  EXPECT_EQ((Bytes{'R', 4, 3, 2, 1}), released);
  ASSERT_EQ("", DecodeControl(released.data(), released.size(), &m));
  EXPECT_EQ(ControlKind::kReleased, m.kind);
  EXPECT_EQ(0x01020304u, m.slot);

  const byte text[] = {'o', 'k'};
  const Bytes reply = EncodeReply(text, 2);
  EXPECT_EQ((Bytes{'M', 'o', 'k'}), reply);
  ASSERT_EQ("", DecodeControl(reply.data(), reply.size(), &m));
  EXPECT_EQ(ControlKind::kReply, m.kind);
  ASSERT_EQ(2u, m.size);
  EXPECT_EQ(0, std::memcmp(text, m.reply, 2));

  PoolGeometry geometry;
  // 3 << 20 is 0x300000, hence the single 0x30 as third byte of the 8-byte slot size, followed by
  // the 4-byte count. The size is already a multiple of the 4096-byte page, so the stride equals
  // it and the pool is 4 times 3 MiB, 12 MiB.
  const Bytes greeting = Greeting(3 << 20, 4);
  EXPECT_EQ((Bytes{'O', 'S', 'T', 'R', 'F', 'R', 'M', 1, 0, 0, 0x30, 0, 0, 0, 0, 0, 4, 0, 0, 0}), greeting);
  ASSERT_EQ("", DecodeGreeting(greeting.data(), greeting.size(), 4096, &geometry));
  EXPECT_EQ(ioSize{3} << 20, geometry.slotSize);
  EXPECT_EQ(4u, geometry.slotCount);
  EXPECT_EQ(ioSize{3} << 20, geometry.slotStride);
  EXPECT_EQ(ioSize{12} << 20, geometry.poolSize);
}

TEST(FrameLinkMessages, MalformedMessagesNameTheirFault) {
  // Lengths are tried one below and one above what each kind needs: 21 for a frame, 5 for a
  // release. The kind is reported as a number, 'X' being 88, and a reply's length is counted
  // without its kind byte.
  const struct {
    Bytes bytes;
    const char* fault;
  } cases[] = {
      {{}, "an empty control message"},
      {{'X', 1, 2}, "a control message of unknown kind 88"},
      {{0}, "a control message of unknown kind 0"},
      {Bytes(20, 'F'), "a frame message of 20 bytes, not 21"},
      {Bytes(22, 'F'), "a frame message of 22 bytes, not 21"},
      {{'R', 1, 2, 3}, "a released message of 4 bytes, not 5"},
      {{'R', 1, 2, 3, 4, 5}, "a released message of 6 bytes, not 5"},
      {{'M'}, "a reply of 0 bytes, not 1 to 65536"},
      {Bytes(kLargestControlMessage + 1, 'M'), "a reply of 65537 bytes, not 1 to 65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    ControlMessage m;
    EXPECT_EQ(c.fault, DecodeControl(c.bytes.data(), c.bytes.size(), &m));
  }
  // The longest message that is still accepted: the kind byte and 65536 bytes of reply. One byte
  // more is the last case of the table above.
  const Bytes longest(kLargestControlMessage, 'M');
  ControlMessage m;
  EXPECT_EQ("", DecodeControl(longest.data(), longest.size(), &m));
}

TEST(FrameLinkMessages, GeometriesThatCannotBeMappedAreRefused) {
  // The limits are chosen for arithmetic that could wrap. Rounding 2^64 - 1 up to a page does not
  // fit 64 bits, and 4 slots of 2^62 bytes make 2^64, which would wrap to a pool of 0 bytes. The
  // last case, 4096 slots of one byte, sits exactly at the largest count and is accepted.
  const struct {
    ioSize slotSize;
    std::uint32_t slotCount;
    const char* fault;
  } cases[] = {
      {0, 4, "the slot size is 0"},
      {4096, 0, "the slot count is 0"},
      {4096, 4097, "the slot count 4097 is above 4096"},
      {~ioSize{0}, 1, "the slot size 18446744073709551615 is too large"},
      {ioSize{1} << 62, 4, "a pool of 4 slots of 4611686018427387904 bytes is too large"},
      {1, 4096, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    PoolGeometry geometry;
    // Each geometry is judged twice, as the side that makes a pool judges it and as the side that
    // reads a greeting does, and both must give the same words.
    EXPECT_EQ(c.fault, MakeGeometry(c.slotSize, c.slotCount, 4096, &geometry));
    const Bytes greeting = Greeting(c.slotSize, c.slotCount);
    EXPECT_EQ(c.fault, DecodeGreeting(greeting.data(), greeting.size(), 4096, &geometry));
  }
  PoolGeometry geometry;
  // 5000 bytes take two pages of 4096, so the stride is 8192 and three slots take 24576. The slot
  // size itself stays as asked; only the distance between slots is rounded.
  ASSERT_EQ("", MakeGeometry(5000, 3, 4096, &geometry));
  EXPECT_EQ(8192u, geometry.slotStride) << "each slot starts on a page";
  EXPECT_EQ(3u * 8192, geometry.poolSize);
  Bytes greeting = Greeting(4096, 1);
  // Byte 7 follows the seven letters and is 1 in a good greeting. Any other value makes it a
  // greeting of something else, even when the geometry after it is sound.
  greeting[7] = 2;
  EXPECT_EQ("the greeting is not a frame pool's", DecodeGreeting(greeting.data(), greeting.size(), 4096, &geometry));
  EXPECT_EQ("a greeting message of 19 bytes, not 20", DecodeGreeting(greeting.data(), 19, 4096, &geometry));
}

TEST(FrameLinkMessages, TheLedgerRefusesWhatThePeerMayNotSay) {
  PoolGeometry geometry;
  ASSERT_EQ("", MakeGeometry(1000, 3, 4096, &geometry));
  SlotLedger ledger(3);
  // From here slot 1 is with the receiver while 0 and 2 are free, which the expectations below
  // rely on.
  ledger.Lend(1);
  ControlMessage m;
  // Decodes first, so what reaches the ledger is well formed and is refused only for what it says.
  // The 5 is the sequence number due next.
  const auto frame = [&](std::uint64_t sequence, std::uint32_t slot, ioSize size) {
    const Bytes bytes = Frame(sequence, slot, size);
    EXPECT_EQ("", DecodeControl(bytes.data(), bytes.size(), &m));
    return ledger.CheckFrame(m, geometry, 5);
  };
  // The limit is the slot size, 1000, not the 4096-byte stride: 1001 bytes are refused below
  // although they would fit the page. A passed check changes nothing in the ledger either, since
  // slot 0 still counts as not lent further down.
  EXPECT_EQ("", frame(5, 0, 1000));
  EXPECT_EQ("slot 3 is outside the pool of 3 slots", frame(5, 3, 10));
  EXPECT_EQ("slot 4294967295 is outside the pool of 3 slots", frame(5, 0xffffffff, 10));
  EXPECT_EQ("frame 5 of 1001 bytes is larger than its slot of 1000", frame(5, 0, 1001));
  EXPECT_EQ("frame 5 is empty", frame(5, 0, 0));
  EXPECT_EQ("slot 1 is announced again before it was released", frame(5, 1, 10));
  EXPECT_EQ("frame 4 comes where frame 5 was due", frame(4, 0, 10));
  EXPECT_EQ("frame 6 comes where frame 5 was due", frame(6, 2, 10));

  const auto released = [&](std::uint32_t slot) {
    const Bytes bytes = Released(slot);
    EXPECT_EQ("", DecodeControl(bytes.data(), bytes.size(), &m));
    return ledger.CheckReleased(m);
  };
  EXPECT_EQ("", released(1));
  EXPECT_EQ("slot 0 is released but was not lent", released(0));
  EXPECT_EQ("slot 3 is outside the pool of 3 slots", released(3));
  // A correct frame message travelling the wrong way: only a sender announces frames, so
  // CheckReleased has to look at the kind before the slot.
  const Bytes bytes = Frame(0, 0, 1);
  ASSERT_EQ("", DecodeControl(bytes.data(), bytes.size(), &m));
  EXPECT_EQ("a frame announced by the receiver", ledger.CheckReleased(m));

  // Slot 1 passed CheckReleased above and is still counted. Checking and giving back are separate
  // steps, and only after GiveBack does a second release of the slot fail.
  EXPECT_EQ(1u, ledger.CountAtReceiver());
  ledger.GiveBack(1);
  EXPECT_EQ("slot 1 is released but was not lent", released(1)) << "a second release of one slot";
  ledger.Lend(0);
  ledger.Lend(2);
  ledger.GiveAllBack();
  EXPECT_EQ(0u, ledger.CountAtReceiver());
}

// ---------------------------------------------------------------------------
// Bad pools and addresses

TEST(FrameLinkOptions, BadPoolsAndAddressesThrowInvalidArgument) {
  const std::string address = UniqueName("options");
  // Nobody listens on `address`, so the pool cases also show that the options are checked before
  // any connecting: otherwise an IOException would come in place of std::invalid_argument. In the
  // overflow case, 8 slots of 2^62 bytes make 2^65.
  const struct {
    const char* what;
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {"no slots", [&] { FrameSender::Connect(address, FramePoolOptions{4096, 0}, SocketOptions()); },
       "the slot count is 0"},
      {"empty slots", [&] { FrameSender::Connect(address, FramePoolOptions{0, 4}, SocketOptions()); },
       "the slot size is 0"},
      {"overflow", [&] { FrameSender::Connect(address, FramePoolOptions{ioSize{1} << 62, 8}, SocketOptions()); },
       "is too large"},
      {"unix sender", [] { FrameSender::Connect("unix:@x", FramePoolOptions{4096, 1}, SocketOptions()); },
       "socket address 'unix:@x': a frame link needs an shm: address"},
      {"tcp listener", [] { FrameListener::Create("tcp://:0", SocketOptions()); },
       "socket address 'tcp://:0': a frame link needs an shm: address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto e = CatchAs<std::invalid_argument>(c.call);
    // `e` is empty when nothing, or something of another type, was thrown, so the test has to stop
    // here before `e` is dereferenced.
    ASSERT_TRUE(e);
    EXPECT_THAT(e->what(), HasSubstr(c.message));
  }
}

TEST(FrameLinkOptions, FailuresToConnectOrListenNameTheShmAddress) {
  TempDir dir;
  // Both failures are ENOENT for different reasons: here the folder exists but no socket is in it,
  // while the listener's path lies in a folder that does not exist.
  const std::string nobody = "shm:" + dir.File("nobody");
  const std::string noFolder = "shm:" + dir.File("missing/s");
  const struct {
    const char* what;
    std::function<void()> call;
    std::string address;
    const char* description;
    int error;
  } cases[] = {
      {"Connect", [&] { FrameSender::Connect(nobody, FramePoolOptions{4096, 2}, SocketOptions()); }, nobody,
       "Failed to connect socket", ENOENT},
      {"Create", [&] { FrameListener::Create(noFolder, SocketOptions()); }, noFolder, "Failed to listen on socket",
       ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto e = CatchAs<IOException>(c.call);
    ASSERT_TRUE(e);
    EXPECT_EQ("TagFilename TagDescription TagSystemErrorCode TagDetails TagCallStack", ItemsOf(*e));
    // The address reported is the one the caller gave, with its shm: in front, and not the plain
    // socket address used underneath.
    EXPECT_EQ(c.address, *boost::get_error_info<TagFilename>(*e));
    EXPECT_EQ(c.description, *boost::get_error_info<TagDescription>(*e));
    EXPECT_EQ(c.error, *boost::get_error_info<TagSystemErrorCode>(*e));
  }
}

TEST(FrameLinkListener, TellsItsAddressInTheShmForm) {
  TempDir dir;
  // One address is a path in the file system and the other an @ name. Each listener dies at the
  // end of its turn of the loop, which is why the folder has to be empty afterwards.
  for (const std::string& address : {"shm:" + dir.File("link"), UniqueName("address")}) {
    auto listener = FrameListener::Create(address, SocketOptions());
    EXPECT_EQ(address, listener->GetAddress());
    EXPECT_EQ(SocketAddress::Parse(address), listener->GetSocketAddress());
  }
  EXPECT_THAT(Testing::FolderEntries(dir.path()), ElementsAre()) << "the socket and lock files go with it";
}

// ---------------------------------------------------------------------------
// Slots lent out, Cancel

struct Link {
  // Members are released in reverse order, so the receiver goes first, then the sender, then the
  // listener. Tests may drop one end earlier by resetting its pointer.
  boost::intrusive_ptr<FrameListener> listener;
  boost::intrusive_ptr<FrameSender> sender;
  boost::intrusive_ptr<FrameReceiver> receiver;
};

// Runs on one thread: the listener must exist before Connect, and Connect must return before
// anyone has accepted, since Accept comes only after it. Accept gives null when its time runs out,
// which is turned into an exception so that no test goes on with half a link.
Link MakeLink(ioSize slotSize, std::uint32_t slotCount) {
  Link link;
  const std::string address = UniqueName("link");
  link.listener = FrameListener::Create(address, SocketOptions());
  link.sender = FrameSender::Connect(address, FramePoolOptions{slotSize, slotCount}, SocketOptions());
  link.receiver = link.listener->Accept(kLong);
  if (!link.receiver) throw std::runtime_error("no receiver");
  return link;
}

TEST(FrameLinkSlots, EverySlotLentMakesLoanWaitUntilOneIsReleased) {
  Watchdog watchdog(60);
  Link link = MakeLink(4096, 3);
  std::vector<FrameView> held;
  // Sizes 100, 101 and 102 make each frame differ in length as well as in content. Keeping the
  // views in `held` is what keeps the slots with the receiver.
  for (std::uint64_t i = 0; i < 3; ++i) {
    Bytes data(100 + i);
    FillFrame(data.data(), i, data.size());
    ASSERT_TRUE(link.sender->Send(data.data(), data.size()));
    held.push_back(link.receiver->Receive());
    ASSERT_TRUE(held.back());
    EXPECT_EQ(i, held.back().sequence());
    EXPECT_TRUE(FrameIsWhole(held.back().data(), i, held.back().size()));
  }
  EXPECT_FALSE(link.sender->Loan(std::chrono::milliseconds(20))) << "every slot is with the receiver";
  const Bytes small(10, 1);
  EXPECT_FALSE(link.sender->Send(small.data(), small.size(), std::chrono::milliseconds(20)));

  std::atomic<bool> lent{false};
  // Either order of the two threads passes: if Loan runs first it has to wait for the release
  // below, otherwise it finds the slot already back. The slot dies unsent at the end of the
  // lambda, which returns it to the pool.
  std::thread waiting([&] {
    FrameSlot slot = link.sender->Loan();
    lent = static_cast<bool>(slot);
  });
  held[1].Release();
  waiting.join();
  EXPECT_TRUE(lent);
  EXPECT_FALSE(held[1]);
  // Dropped unsent, that slot is free again; the other two are still lent.
  std::optional<FrameSlot> again = link.sender->Loan(kLong);
  ASSERT_TRUE(again);
  EXPECT_EQ(4096u, again->capacity());
  EXPECT_FALSE(link.sender->Loan(std::chrono::milliseconds(20)));
  // Both steps are needed before all three slots can be lent at once: this returns the one the
  // sender held, and clearing `held` releases the two still with the receiver. Those releases have
  // to travel back over the link, so the loans below allow time for them.
  again.reset();
  held.clear();
  std::vector<FrameSlot> all;
  // The slots are kept in `all` while the next is asked for. Without that, one slot could be lent
  // three times over and the count would prove nothing.
  for (int i = 0; i < 3; ++i) {
    std::optional<FrameSlot> slot = link.sender->Loan(kLong);
    ASSERT_TRUE(slot) << i;
    all.push_back(std::move(*slot));
  }
}

TEST(FrameLinkSlots, CancelEndsAWaitingLoanAndReceive) {
  Watchdog watchdog(60);
  Link link = MakeLink(4096, 1);
  // Takes the pool's single slot, so the Loan started below has nothing to get. It is sent at the
  // end to show that the link survived.
  FrameSlot only = link.sender->Loan();
  ASSERT_TRUE(only);
  // Three different waits at once: for a free slot, for a frame, and for a reply. The sender's
  // Cancel has to end the first and the third, the receiver's the second.
  auto loan = std::async(std::launch::async, [&] { return static_cast<bool>(link.sender->Loan()); });
  auto receive = std::async(std::launch::async, [&] { return static_cast<bool>(link.receiver->Receive()); });
  auto read = std::async(std::launch::async, [&] {
    byte one;
    return link.sender->Read(&one, 1);
  });
  // Waiting for nothing in particular: Cancel must end the waits wherever they are.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  link.sender->Cancel();
  link.receiver->Cancel();
  EXPECT_FALSE(loan.get());
  EXPECT_FALSE(receive.get());
  EXPECT_EQ(0u, read.get());
  // And the later ones end at once; the link itself goes on.
  EXPECT_FALSE(link.sender->Loan());
  EXPECT_FALSE(link.receiver->Receive());
  EXPECT_FALSE(link.sender->HasEnded());
  // A slot lent before Cancel can still be sent: Cancel ends waiting, not the link.
  EXPECT_TRUE(link.sender->Send(std::move(only), 1));
}

TEST(FrameLinkSlots, SendRefusesEmptyForeignAndOversizedSlots) {
  Link first = MakeLink(4096, 2);
  Link second = MakeLink(4096, 2);
  // Leaves the second link with one free slot of its two, so whether this one finds its way home
  // can be counted.
  FrameSlot foreign = second.sender->Loan();
  const auto e = CatchAs<std::invalid_argument>([&] { first.sender->Send(std::move(foreign), 1); });
  ASSERT_TRUE(e);
  EXPECT_THAT(e->what(), HasSubstr("the slot is another sender's"));
  EXPECT_FALSE(foreign) << "the slot is taken from the caller whatever happens";
  // The temporaries live until the end of the whole expression, so both of the second sender's
  // loans are held at the same time. The last one could only run out of time if the refused slot
  // had been lost.
  EXPECT_TRUE(first.sender->Loan(kLong) && second.sender->Loan(kLong) && second.sender->Loan(kLong))
      << "the refused slot went back to its own sender";
  FrameSlot slot = first.sender->Loan();
  EXPECT_TRUE(CatchAs<std::invalid_argument>([&] { first.sender->Send(std::move(slot), 4097); }));
  EXPECT_TRUE(CatchAs<std::invalid_argument>([&] { first.sender->Send(FrameSlot(), 1); }));
  // One byte more than a slot holds. The size of 0 two lines below is the other end of the range,
  // 1 to 4096.
  const Bytes big(4097);
  EXPECT_TRUE(CatchAs<std::invalid_argument>([&] { first.sender->Send(big.data(), big.size()); }));
  EXPECT_TRUE(CatchAs<std::invalid_argument>([&] { first.sender->Send(big.data(), 0); }));

  // Starts after the calls that throw. Write, unlike Send, reports a message that does not fit by
  // returning 0 and logging, so exactly two errors are expected, in the order of the calls.
  LogCapture log;
  EXPECT_EQ(0u, first.sender->Write(big.data(), big.size()));
  const Bytes reply(kLargestReply + 1);
  EXPECT_EQ(0u, first.receiver->Write(reply.data(), reply.size()));
  EXPECT_THAT(log.Texts(google::GLOG_ERROR),
              ElementsAre(HasSubstr("A message of 4097 bytes does not fit a slot of 4096 bytes; not sent to shm:@"),
                          HasSubstr("A reply of 65537 bytes is longer than the 65536 a frame link carries")));
}

// A handler that counts announcements and may drop the last reference to
// its receiver from the link's own thread.
struct Announcements : IDataAvailableHandler {
  // Atomic because the link's thread writes while the test's thread polls. `dropOnFirst` is not,
  // so it has to be filled in before the handler is installed.
  std::atomic<int> count{0};
  std::atomic<ioSize> last{0};
  boost::intrusive_ptr<FrameReceiver> dropOnFirst;
  // Set once the drop, and the closing it did on this thread, is over.
  std::atomic<bool> dropped{false};
  void OnDataAvailable(ioSize size) override {
    // Stored before `count` goes up, so a test that has seen the third announcement also sees that
    // announcement's size.
    last = size;
    ++count;
    if (dropOnFirst) {
      // When this is the last reference, the receiver is destroyed right here, inside its own
      // callback and on its own thread. The flag is set only after that has returned.
      dropOnFirst.reset();
      dropped = true;
    }
  }
};

TEST(FrameLinkHandler, AnnouncesEachFrameOnceAndMayDropTheReceiver) {
  Watchdog watchdog(60);
  Link link = MakeLink(4096, 4);
  Announcements announcements;
  link.receiver->SetDataAvailableHandler(&announcements);
  const Bytes data(33, 9);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(link.sender->Send(data.data(), data.size()));
  ASSERT_TRUE(Eventually([&] { return announcements.count == 3; }));
  EXPECT_EQ(33u, announcements.last);
  EXPECT_TRUE(link.receiver->IsDataAvaliable());
  // The receiver was given a bare pointer to a local object that is destroyed before `link`, so it
  // has to be detached first. It also sets up the fourth frame, which arrives with nobody to
  // announce it to.
  link.receiver->SetDataAvailableHandler(nullptr);
  ASSERT_TRUE(link.sender->Send(data.data(), data.size()));
  // None of the frames was received so far, so the four fill the four slots exactly. The
  // unannounced one is delivered like the others.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(link.receiver->Receive());
  EXPECT_FALSE(link.receiver->IsDataAvaliable());
  EXPECT_EQ(3, announcements.count) << "no announcement without a handler";

  // The handler drops the last reference: the link closes from its own thread.
  Announcements dropping;
  // The order matters: the handler takes its reference, is installed, and only then does the test
  // give up its own, so that the handler's is the last one when the frame arrives.
  dropping.dropOnFirst = link.receiver;
  link.receiver->SetDataAvailableHandler(&dropping);
  link.receiver.reset();
  ASSERT_TRUE(link.sender->Send(data.data(), data.size()));
  EXPECT_TRUE(Eventually([&] { return link.sender->HasEnded(); }));
  EXPECT_EQ(1, dropping.count);
  // The closing on the receiver's own thread is over before the test goes
  // on: none of its logging may meet the process's exit.
  EXPECT_TRUE(Eventually([&] { return dropping.dropped.load(); }));
}

// ---------------------------------------------------------------------------
// Hostile senders

TEST(FrameLinkHostileSender, GreetingsAndPoolsThatBreakTheRulesAreRefused) {
  Watchdog watchdog(120);
  TempDir dir;
  const int pageSize = static_cast<int>(::sysconf(_SC_PAGESIZE));
  // Four pages, which is just what Greeting(4096, 4) announces when pages are 4096 bytes, so most
  // files below are refused for something other than their size. The case that announces 5 slots
  // asks for 20480 bytes of a 16384-byte file.
  const ioSize pool = 4 * static_cast<ioSize>(pageSize);
  const struct {
    const char* what;
    // A function and not a ready list, so that the descriptors are opened within each case's turn,
    // after the open ones have been counted.
    std::function<std::vector<int>()> descriptors;
    Bytes greeting;
    const char* fault;
  } cases[] = {
      {"no descriptor", [] { return std::vector<int>(); }, Greeting(4096, 4),
       "0 descriptors came with the greeting, not one"},
      {"two descriptors", [&] { return std::vector<int>{MemoryFile(pool, kSealed), MemoryFile(pool, kSealed)}; },
       Greeting(4096, 4), "2 descriptors came with the greeting, not one"},
      {"sealing not allowed", [&] { return std::vector<int>{MemoryFile(pool, -1)}; }, Greeting(4096, 4),
       "the pool is not sealed against shrinking"},
      {"not sealed", [&] { return std::vector<int>{MemoryFile(pool, 0)}; }, Greeting(4096, 4),
       "the pool is not sealed against shrinking"},
      {"sealed against all but shrinking",
       [&] { return std::vector<int>{MemoryFile(pool, F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL)}; },
       Greeting(4096, 4), "the pool is not sealed against shrinking"},
      {"a plain file",
       [&] {
         // Given the full size of the pool, so that the only thing wrong with it is the kind of
         // file it is.
         const int file = ::open(dir.File("plain").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         if (file < 0 || ::ftruncate(file, static_cast<off_t>(pool)) != 0) throw std::runtime_error("file");
         return std::vector<int>{file};
       },
       Greeting(4096, 4), "the pool's descriptor is not a memory file"},
      {"a pipe",
       [] {
         int ends[2];
         if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
         ::close(ends[1]);
         return std::vector<int>{ends[0]};
       },
       Greeting(4096, 4), "the pool's descriptor is not a file"},
      {"smaller than announced", [&] { return std::vector<int>{MemoryFile(pool, kSealed)}; }, Greeting(4096, 5),
       "less than the 20480 its greeting announced"},
      {"no greeting", [&] { return std::vector<int>{MemoryFile(pool, kSealed)}; }, Bytes(20, 'x'),
       "the greeting is not a frame pool's"},
      {"no slots", [&] { return std::vector<int>{MemoryFile(pool, kSealed)}; }, Greeting(4096, 0),
       "the slot count is 0"},
      {"half a greeting, then gone", [&] { return std::vector<int>{MemoryFile(pool, kSealed)}; },
       Prefix(Greeting(4096, 4), 10), "the sender left before its greeting was whole"},
  };
  const std::string address = UniqueName("hostile-greeting");
  auto listener = FrameListener::Create(address, SocketOptions());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Counted with the listener already open, so its descriptors are in both counts and only what
    // a case leaves behind makes a difference. The inner block closes the case's own sockets
    // before the second count.
    const std::size_t before = OpenDescriptors();
    LogCapture log;
    {
      // Plain() gives the address an ordinary socket can connect to, so the greeting can be
      // written by hand to a real FrameListener.
      SocketPtr raw = DataInputOutputSocket::Connect(SocketAddress::Parse(address).Plain());
      const std::vector<int> descriptors = c.descriptors();
      SendWithDescriptors(HandleOf(raw), c.greeting, descriptors);
      // The message in flight carries its own duplicates, so ours can go at once. Left open, they
      // would upset the count at the end.
      for (int d : descriptors) ::close(d);
      // Without the end of stream, the listener would go on waiting for the other 10 bytes of the
      // greeting. Only the writing half is shut, so the listener's closing can still be seen on
      // this socket.
      if (c.greeting.size() < kGreetingSize) ::shutdown(HandleOf(raw), SHUT_WR);
      // A sender that keeps the rules, behind the hostile one: Accept passes
      // over the first and hands out the second.
      auto sender = FrameSender::Connect(address, FramePoolOptions{4096, 1}, SocketOptions());
      auto receiver = listener->Accept(kLong);
      ASSERT_TRUE(receiver);
      const Bytes data(5, 5);
      ASSERT_TRUE(sender->Send(data.data(), data.size()));
      EXPECT_EQ(5u, receiver->Receive().size());
      // Has to be asked while `raw` is still open on this side, and after Accept, which is the
      // call that does the refusing.
      EXPECT_TRUE(SeesEnd(HandleOf(raw))) << "the refused sender was closed";
    }
    const std::vector<std::string> errors = log.Texts(google::GLOG_ERROR);
    ASSERT_EQ(1u, errors.size());
    EXPECT_THAT(errors[0], StartsWith("Refused a frame sender on " + address + ": "));
    // Only the end is compared because some faults begin with details that are not repeated in the
    // table.
    EXPECT_THAT(errors[0], EndsWith(c.fault));
    EXPECT_EQ(before, OpenDescriptors()) << "every descriptor received was closed";
  }
}

TEST(FrameLinkHostileSender, MessagesThatBreakTheRulesEndTheLink) {
  Watchdog watchdog(60);
  // Each case has a fresh link whose pool has slots 0 to 3 and whose first frame is number 0.
  // Where two messages are given, the first is correct and sets up the state that the second
  // breaks: in "repeated slot", frame 1 has the right number but names slot 1, which nobody has
  // released.
  const struct {
    const char* what;
    std::vector<Bytes> messages;
    const char* fault;
  } cases[] = {
      {"slot outside the pool", {Frame(0, 4, 10)}, "slot 4 is outside the pool of 4 slots"},
      {"size past the slot", {Frame(0, 0, 4097)}, "frame 0 of 4097 bytes is larger than its slot of 4096"},
      {"empty frame", {Frame(0, 0, 0)}, "frame 0 is empty"},
      {"repeated slot", {Frame(0, 1, 10), Frame(1, 1, 10)}, "slot 1 is announced again before it was released"},
      {"out of sequence", {Frame(0, 0, 10), Frame(2, 1, 10)}, "frame 2 comes where frame 1 was due"},
      {"unknown kind", {{'Z', 0, 0, 0, 0}}, "a control message of unknown kind 90"},
      {"wrong length", {Bytes(kFrameMessageSize + 1, 'F')}, "a frame message of 22 bytes, not 21"},
      {"a release from the sender", {Released(0)}, "a message a sender does not send"},
      {"a reply from the sender", {EncodeReply(reinterpret_cast<const byte*>("hi"), 2)},
       "a message a sender does not send"},
  };
  const std::string address = UniqueName("hostile-messages");
  auto listener = FrameListener::Create(address, SocketOptions());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPtr raw = DataInputOutputSocket::Connect(SocketAddress::Parse(address).Plain());
    const int pool = MemoryFile(4 * 4096, kSealed);
    // The greeting goes out on the bare socket, ahead of the channel created below. Only the
    // control messages that follow it use the channel.
    SendWithDescriptors(HandleOf(raw), Greeting(4096, 4), {pool});
    ::close(pool);
    auto receiver = listener->Accept(kLong);
    ASSERT_TRUE(receiver);
    // Begins once the link is accepted, so the single error expected at the end is the one that
    // ended it.
    LogCapture log;
    auto channel = CommunicationChannel::Create(raw, raw, true);
    for (const Bytes& m : c.messages) ASSERT_EQ(m.size(), channel->Write(m.data(), m.size()));
    ASSERT_TRUE(Eventually([&] { return receiver->HasEnded(); }));
    // Holds even where a correct frame came before the bad one: a frame not yet fetched is no
    // longer handed out once the link has ended.
    EXPECT_FALSE(receiver->Receive()) << "nothing of a refused sender is delivered";
    byte one;
    EXPECT_EQ(0u, channel->Read(&one, 1)) << "the refused sender sees the end";
    EXPECT_THAT(log.Texts(google::GLOG_ERROR), ElementsAre("Ending the frame link " + address + ": " + c.fault));
  }
}

// ---------------------------------------------------------------------------
// Hostile receivers

// The receiving end of a real sender, spoken by hand.
struct RawReceiver {
  // A plain socket listener in place of a FrameListener, so that a real FrameSender connects while
  // the test holds the receiving side of the socket and the pool's descriptor itself.
  boost::intrusive_ptr<SocketListener> listener;
  boost::intrusive_ptr<FrameSender> sender;
  SocketPtr socket;
  int pool = -1;
  PoolGeometry geometry;

  // The listener has to exist before the sender connects, and Connect returns without an accept,
  // so all of it runs on one thread. Every failure throws, so a test body starts only with a
  // greeting that has been read and decoded.
  explicit RawReceiver(std::uint32_t slots) {
    const std::string address = UniqueName("hostile-receiver");
    listener = SocketListener::Create(SocketAddress::Parse(address).Plain());
    sender = FrameSender::Connect(address, FramePoolOptions{4096, slots}, SocketOptions());
    socket = listener->Accept(kLong);
    if (!socket) throw std::runtime_error("no sender");
    byte greeting[kGreetingSize];
    iovec piece{greeting, sizeof greeting};
    // Room for exactly one descriptor, aligned as a cmsghdr because the kernel writes a header at
    // its start.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_WAITALL asks for the 20 bytes of the greeting in one call, and MSG_CMSG_CLOEXEC keeps
    // the received descriptor from being inherited by a program started later.
    if (::recvmsg(HandleOf(socket), &message, MSG_CMSG_CLOEXEC | MSG_WAITALL) != sizeof greeting) {
      throw std::runtime_error("no greeting");
    }
    // Copied out bytewise, as the data part of a control message need not be aligned for an int.
    std::memcpy(&pool, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof pool);
    if (DecodeGreeting(greeting, sizeof greeting, ::sysconf(_SC_PAGESIZE), &geometry) != "") {
      throw std::runtime_error("bad greeting");
    }
  }
  ~RawReceiver() { ::close(pool); }
};

TEST(FrameLinkHostileReceiver, ReleasesThatBreakTheRulesEndTheLinkAndEverySlotComesBack) {
  Watchdog watchdog(60);
  const struct {
    const char* what;
    // Given the slot of the one frame the sender announced.
    std::function<std::vector<Bytes>(std::uint32_t)> messages;
    // Messages and fault are both functions of the slot because the sender picks which one it
    // uses. If it picked 2, "a slot not lent" would release (2 + 1) % 3 = 0 and expect that number
    // in the log.
    std::function<std::string(std::uint32_t)> fault;
  } cases[] = {
      {"slot outside the pool", [](std::uint32_t) { return std::vector<Bytes>{Released(3)}; },
       [](std::uint32_t) { return std::string("slot 3 is outside the pool of 3 slots"); }},
      {"a slot not lent", [](std::uint32_t s) { return std::vector<Bytes>{Released((s + 1) % 3)}; },
       [](std::uint32_t s) { return "slot " + std::to_string((s + 1) % 3) + " is released but was not lent"; }},
      {"a slot released twice", [](std::uint32_t s) { return std::vector<Bytes>{Released(s), Released(s)}; },
       [](std::uint32_t s) { return "slot " + std::to_string(s) + " is released but was not lent"; }},
      {"a frame from the receiver", [](std::uint32_t s) { return std::vector<Bytes>{Frame(0, s, 1)}; },
       [](std::uint32_t) { return std::string("a frame announced by the receiver"); }},
      {"an empty reply", [](std::uint32_t) { return std::vector<Bytes>{{'M'}}; },
       [](std::uint32_t) { return std::string("a reply of 0 bytes, not 1 to 65536"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new sender for every case, since each one ends its link.
    RawReceiver raw(3);
    auto channel = CommunicationChannel::Create(raw.socket, raw.socket, true);
    const Bytes data(100, 1);
    ASSERT_TRUE(raw.sender->Send(data.data(), data.size()));
    // Larger than a frame message, so the count returned by Read shows that exactly 21 bytes were
    // sent and not merely that 21 fitted.
    Bytes announced(64);
    ASSERT_EQ(kFrameMessageSize, channel->Read(announced.data(), announced.size()));
    ControlMessage frame;
    ASSERT_EQ("", DecodeControl(announced.data(), kFrameMessageSize, &frame));
    LogCapture log;
    // In "a slot released twice" the first release is accepted and returns the slot, so it is the
    // second that ends the link.
    for (const Bytes& m : c.messages(frame.slot)) ASSERT_EQ(m.size(), channel->Write(m.data(), m.size()));
    ASSERT_TRUE(Eventually([&] { return raw.sender->HasEnded(); }));
    byte one;
    EXPECT_EQ(0u, channel->Read(&one, 1)) << "the refused receiver sees the end";
    EXPECT_THAT(log.Texts(google::GLOG_ERROR),
                ElementsAre("Ending the frame link " + raw.sender->GetAddress() + ": " + c.fault(frame.slot)));
    std::vector<FrameSlot> all;
    // In most cases the announced slot was never properly released, and still all three must be
    // there once the link has ended. Holding them in `all` makes them three different slots.
    for (int i = 0; i < 3; ++i) {
      FrameSlot slot = raw.sender->Loan();
      ASSERT_TRUE(slot);
      all.push_back(std::move(slot));
    }
    EXPECT_FALSE(raw.sender->Send(all[0].data(), 1)) << "a link that ended sends nothing";
  }
}

// Whatever a receiver does with the descriptor it got, the sender's memory
// stays as the sender wrote it: the descriptor is read-only, and the seals
// hold for a read-write one opened again through /proc.
TEST(FrameLinkHostileReceiver, TheDescriptorItGetsCannotWriteResizeOrMapThePoolWritable) {
  RawReceiver raw(2);
  FrameSlot slot = raw.sender->Loan();
  // Stays usable after the slot is moved into Send, because it points into the sender's own
  // mapping and `raw` keeps the sender alive. It is how the memory is looked at again at the end.
  byte* const mine = slot.data();
  FillFrame(mine, 1, 4096);
  ASSERT_TRUE(raw.sender->Send(std::move(slot), 4096));
  EXPECT_EQ(O_RDONLY, ::fcntl(raw.pool, F_GETFL) & O_ACCMODE);
  const int seals = ::fcntl(raw.pool, F_GET_SEALS);
  EXPECT_EQ(F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL, seals);

  const std::string self = "/proc/self/fd/" + std::to_string(raw.pool);
  // Opening through /proc makes a new open file with its own access mode, so the read-only mode of
  // the received descriptor does not carry over.
  const int again = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(again, 0) << "the file itself may be opened again: the seals must hold";
  const byte junk[16] = {};
  // The same attempts fail for different reasons: the first descriptor is open only for reading,
  // while for the second the seals alone stand in the way.
  for (const int fd : {raw.pool, again}) {
    SCOPED_TRACE(fd == raw.pool ? "the descriptor received" : "opened again read-write");
    EXPECT_EQ(-1, ::pwrite(fd, junk, sizeof junk, 0));
    EXPECT_EQ(-1, ::ftruncate(fd, 0));
    // The pool is 8192 bytes, so this would grow it, as the truncation to 0 above would shrink it.
    // The fallocate further down tries to grow it by another way.
    EXPECT_EQ(-1, ::ftruncate(fd, 1 << 20));
    EXPECT_EQ(MAP_FAILED, ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    // Even adding an empty set is refused, since F_SEAL_SEAL turns down the call itself whatever
    // seals it names.
    EXPECT_EQ(-1, ::fcntl(fd, F_ADD_SEALS, 0)) << "no seal can be changed";
    EXPECT_EQ(-1, ::fallocate(fd, 0, 0, 1 << 20));
    // A private copy can be written; it changes nothing shared.
    void* copy = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    ASSERT_NE(MAP_FAILED, copy);
    // Zeros differ from the frame's bytes, so a write that did reach the shared pages would show
    // in the comparison after the loop.
    std::memset(copy, 0, 4096);
    ::munmap(copy, 4096);
    void* shared = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(MAP_FAILED, shared);
    // Reading through a shared mapping is allowed, since that is how a receiver gets its frames.
    // What must fail is making such a mapping writable afterwards, which would get round the
    // refusal of a writable mmap.
    EXPECT_NE(0, ::mprotect(shared, 4096, PROT_READ | PROT_WRITE));
    ::munmap(shared, 4096);
  }
  ::close(again);
  EXPECT_TRUE(FrameIsWhole(mine, 1, 4096));
  struct stat status {};
  ASSERT_EQ(0, ::fstat(raw.pool, &status));
  // Two slots of 4096 bytes, as at the start: none of the attempts changed the size, which the
  // content check above could not tell.
  EXPECT_EQ(2 * 4096, status.st_size);
}

}  // namespace
}  // namespace Core
}  // namespace Ostrel
