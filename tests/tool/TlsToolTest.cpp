// send, recv, the demo and tls-keys over tls://: real processes on the
// loopback, keys made by the tool itself.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ToolRunner.h"
#include "TransferHelpers.h"

namespace {

using namespace Ostrel::Testing;

// Two sets of trial keys from two authorities: "keys" and "other".
class TlsTool : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* set : {"keys", "other"}) {
      const Finished made = RunTool(dir_, {"tls-keys", dir_.File(set), "--name", "localhost", "--name", "127.0.0.1"});
      ASSERT_EQ(0, made.code) << made.err;
    }
  }

  std::string Key(const std::string& set, const std::string& file) const { return dir_.File(set) + "/" + file; }

  // The listener's or the client's options from `set`, trusting `trusted`.
  std::vector<std::string> Side(const std::string& set, const std::string& who, const std::string& trusted) const {
    return {"--tls-cert", Key(set, who + ".pem"), "--tls-key", Key(set, who + "-key.pem"), "--tls-ca",
            Key(trusted, "ca.pem")};
  }

  static std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // Starts recv on a free loopback port and gives its address.
  std::string StartRecv(std::unique_ptr<Tool>* recv, const std::vector<std::string>& tls) {
    *recv = std::make_unique<Tool>(
        dir_, Joined({"recv", "--listen", "tls://127.0.0.1:0", "--out", dir_.File("target"), "--verbose"}, tls));
    return (*recv)->AwaitLine("ostrelio recv: listening on ", true);
  }

  // As StartRecv, with copies of the listener's files of "keys" in the new
  // folder `live`, for a test to replace.
  std::string StartRecvOnCopies(std::unique_ptr<Tool>* recv, const std::string& live) {
    if (mkdir(live.c_str(), 0700) != 0) throw std::runtime_error("cannot make " + live);
    for (const char* file : {"listener.pem", "listener-key.pem"}) {
      WriteFile(live + "/" + file, ReadFile(Key("keys", file)));
    }
    return StartRecv(recv, {"--tls-cert", live + "/listener.pem", "--tls-key", live + "/listener-key.pem",
                            "--tls-ca", Key("keys", "ca.pem")});
  }

  TempDir dir_;
};

TEST_F(TlsTool, CarriesAFileBetweenSidesThatProveThemselves) {
  const std::string data = RandomBytes((3 << 20) + 11);
  WriteFile(dir_.File("source"), data);
  std::unique_ptr<Tool> recv;
  const std::string address = StartRecv(&recv, Side("keys", "listener", "keys"));
  // The certificate names 127.0.0.1, the host of the address.
  const Finished send = RunTool(dir_, Joined({"send", dir_.File("source"), "--to", address, "--chunk", "100000"},
                                             Side("keys", "client", "keys")));
  EXPECT_EQ(0, send.code) << send.err;
  EXPECT_EQ(0, recv->Wait()) << recv->Err();
  EXPECT_EQ(data, ReadFile(dir_.File("target")));
}

TEST_F(TlsTool, RefusedPeersFailWithTheStepAndTheReason) {
  WriteFile(dir_.File("target"), kEarlier);
  WriteFile(dir_.File("source"), "the film");
  std::unique_ptr<Tool> recv;
  const std::string address = StartRecv(&recv, Side("keys", "listener", "keys"));
  const std::string pin(64, 'a');
  const struct {
    const char* label;
    std::vector<std::string> tls;
    std::string to;
    std::string line;
  } rows[] = {
      {"a client the listener's authority did not sign", Side("other", "client", "keys"), address,
       "TLS handshake failed: tlsv1 alert unknown ca"},
      {"a listener this side's authority did not sign", Side("keys", "client", "other"), address,
       "TLS peer verification failed: self-signed certificate in certificate chain"},
      {"no client certificate",
       {"--tls-ca", Key("keys", "ca.pem")},
       address,
       "TLS handshake failed: tlsv13 alert certificate required"},
      {"a pin the listener does not match", Joined(Side("keys", "client", "keys"), {"--tls-pin", pin}), address,
       "TLS peer verification failed: the certificate's SHA-256 fingerprint matches no pin"},
      {"a name the listener's certificate lacks",
       Joined(Side("keys", "client", "keys"), {"--tls-peer-name", "render-9.example.org"}), address,
       "TLS peer verification failed: hostname mismatch"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const Finished send = RunTool(dir_, Joined({"send", dir_.File("source"), "--to", row.to}, row.tls));
    EXPECT_EQ(1, send.code);
    EXPECT_EQ(1, Lines(send.err)) << send.err;
    EXPECT_TRUE(Contains(send.err, "ostrelio send: cannot connect to " + row.to + ": " + row.line)) << send.err;
  }
  // The listener went on waiting, and the earlier file is untouched.
  EXPECT_EQ(kEarlier, ReadFile(dir_.File("target")));
  const Finished good =
      RunTool(dir_, Joined({"send", dir_.File("source"), "--to", address}, Side("keys", "client", "keys")));
  EXPECT_EQ(0, good.code) << good.err;
  EXPECT_EQ(0, recv->Wait()) << recv->Err();
  EXPECT_EQ("the film", ReadFile(dir_.File("target")));
}

TEST_F(TlsTool, SighupMakesTheListenerPresentItsNewCertificate) {
  WriteFile(dir_.File("source"), "after the reload");
  // The listener's files, replaced later by those of the other authority.
  const std::string live = dir_.File("live");
  std::unique_ptr<Tool> recv;
  const std::string address = StartRecvOnCopies(&recv, live);
  for (const char* file : {"listener.pem", "listener-key.pem"}) {
    WriteFile(live + "/" + file, ReadFile(Key("other", file)));
  }
  ASSERT_EQ(0, kill(recv->pid(), SIGHUP));
  recv->AwaitLine("Reloaded the TLS files of ", true);
  // Only the new certificate's authority is trusted now: the old one would
  // be refused.
  const Finished send = RunTool(dir_, Joined({"send", dir_.File("source"), "--to", address},
                                             {"--tls-cert", Key("keys", "client.pem"), "--tls-key",
                                              Key("keys", "client-key.pem"), "--tls-ca", Key("other", "ca.pem")}));
  EXPECT_EQ(0, send.code) << send.err;
  EXPECT_EQ(0, recv->Wait()) << recv->Err();
  EXPECT_EQ("after the reload", ReadFile(dir_.File("target")));
}

TEST_F(TlsTool, ABrokenReloadKeepsTheFilesInUse) {
  WriteFile(dir_.File("source"), "still served");
  const std::string live = dir_.File("live");
  std::unique_ptr<Tool> recv;
  const std::string address = StartRecvOnCopies(&recv, live);
  WriteFile(live + "/listener.pem", "not a certificate");
  ASSERT_EQ(0, kill(recv->pid(), SIGHUP));
  recv->AwaitLine("ostrelio recv: keeping the TLS files in use on ", true);
  const Finished send =
      RunTool(dir_, Joined({"send", dir_.File("source"), "--to", address}, Side("keys", "client", "keys")));
  EXPECT_EQ(0, send.code) << send.err;
  EXPECT_EQ(0, recv->Wait()) << recv->Err();
  EXPECT_EQ("still served", ReadFile(dir_.File("target")));
}

TEST_F(TlsTool, TlsOptionsAreUsageErrorsElsewhere) {
  WriteFile(dir_.File("source"), "x");
  const struct {
    std::vector<std::string> args;
    std::string line;
  } rows[] = {
      {{"send", dir_.File("source"), "--to", "unix:@x", "--tls-ca", Key("keys", "ca.pem")},
       "ostrelio send: --tls-ca: is for tls:// addresses"},
      {{"recv", "--listen", "tcp://:0", "--tls-pin", std::string(64, '0')},
       "ostrelio recv: --tls-pin: is for tls:// addresses"},
      {{"send", dir_.File("source"), "--to", "tls://h:1", "--tls-pin", "abc"},
       "ostrelio send: --tls-pin: 'abc' is no SHA-256 fingerprint (64 hex digits, colons allowed)"},
      {{"send", dir_.File("source"), "--to", "tls://h:1", "--tls-cert", Key("keys", "client.pem")},
       "ostrelio send: --tls-cert requires --tls-key"},
      {{"demo", "--tls-ca", Key("keys", "ca.pem")}, "ostrelio demo: --tls-ca: is for --transport tls"},
      {{"demo", "--transport", "tls", "--tls-ca", Key("keys", "ca.pem")},
       "ostrelio demo: --tls-ca: needs --tls-cert and --tls-key, which both sides present"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    const Finished run = RunTool(dir_, row.args);
    EXPECT_EQ(2, run.code);
    EXPECT_TRUE(Contains(run.err, row.line)) << run.err;
  }
}

TEST_F(TlsTool, TlsKeysWritesAFreshPrivateFolderOnly) {
  struct stat status;
  ASSERT_EQ(0, stat(dir_.File("keys").c_str(), &status));
  EXPECT_EQ(0700u, status.st_mode & 07777);
  for (const char* key : {"listener-key.pem", "client-key.pem"}) {
    ASSERT_EQ(0, stat(Key("keys", key).c_str(), &status));
    EXPECT_EQ(0600u, status.st_mode & 07777) << key;
  }
  // The authority's key is not kept.
  EXPECT_NE(0, stat(Key("keys", "ca-key.pem").c_str(), &status));
  const Finished again = RunTool(dir_, {"tls-keys", dir_.File("keys")});
  EXPECT_EQ(1, again.code);
  EXPECT_EQ("ostrelio tls-keys: cannot create the folder " + dir_.File("keys") +
                ": File exists (tls-keys writes a new folder)\n",
            again.err);
}

TEST_F(TlsTool, TheDemoRunsOverMutualTls) {
  const Finished demo = RunTool(dir_, {"demo", "--transport", "tls", "--rounds", "2"});
  EXPECT_EQ(0, demo.code) << demo.err;
  EXPECT_TRUE(Contains(demo.out, "TLS 1.3 on the loopback")) << demo.out;
  EXPECT_TRUE(Contains(demo.out, "every echo identical; end marker sent; trial keys removed")) << demo.out;
  // TMPDIR is the test's folder: the demo's private folder went.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_NE(0u, entry.path().filename().string().rfind("ostrelio-demo-", 0)) << entry.path();
  }
}

}  // namespace
