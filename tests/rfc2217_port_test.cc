// The serial channel on a network port, against a device server the test
// plays: what the server receives, and what the channel makes of what it sends.
#include "serial/rfc2217_port.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <utility>

#include "serial/serial_channel.h"
#include "serial/telnet_codec.h"
#include "support/failure_number.h"
#include "support/fake_device_server.h"

namespace mkq {
namespace {

using namespace std::string_literals;
using testing::dsrOffNotice;
using testing::dsrOnNotice;
using testing::FakeDeviceServer;
using testing::lineStateNotice;

constexpr std::string_view kOptions = "COM1:9600,n,8,1,RS";

NetworkAddress loopback(int port) { return NetworkAddress{"127.0.0.1", std::to_string(port)}; }

std::string dropLines() { return modemLineCommands({.dtr = false, .rts = false}); }

// Channel time runs ten times fast: its ten-second waits take a second, so
// a test that waits one out stays short, and a server thread that answers
// late on a busy machine still answers well inside the wait.
constexpr double kChannelSpeedUp = 10;

// A channel on a network port whose server the test plays.
class SerialChannelOnNetworkPort : public ::testing::Test {
 protected:
  SerialChannelOnNetworkPort()
      : port(loopback(server.port())), channel(port, ChannelClock(kChannelSpeedUp)) {}

  // Opens the channel while the server accepts and sends `greeting`; the
  // failure number of the open, nothing for none.
  std::optional<FailureNumber> openWith(const std::string& greeting,
                                        const std::function<void()>& thenServer = {}) {
    std::optional<FailureNumber> number;
    std::thread opener([&] { number = failureNumberOf([&] { channel.open(kOptions); }); });
    bool accepted = server.accept();
    if (accepted) server.send(greeting);
    if (accepted && thenServer) thenServer();
    opener.join();
    EXPECT_TRUE(accepted);
    return number;
  }

  FakeDeviceServer server;
  Rfc2217Port port;
  SerialChannel channel;
};

TEST_F(SerialChannelOnNetworkPort, TheLineIsSetUpAndDataCrossesBothWaysWith255AsData) {
  ASSERT_EQ(openWith(dsrOnNotice()), std::nullopt);
  channel.sendLine("\004\37700");
  std::string opening = openingCommands(LineSetup{});
  std::string expected = opening + "\004\xFF\37700\r";
  EXPECT_EQ(server.receivedOnce(expected), expected);

  server.send("a\xFF\377b\xFF\361c");  // a data 255, a no-operation
  EXPECT_EQ(channel.receiveByte(), 'a');
  EXPECT_EQ(channel.receiveByte(), 0xFF);
  EXPECT_EQ(channel.receiveByte(), 'b');
  EXPECT_EQ(channel.receiveByte(), 'c');
}

// The server's own line paces the bytes: a frame goes to it in one piece,
// not one segment per character time.
TEST_F(SerialChannelOnNetworkPort, AFrameReachesTheServerInOnePiece) {
  ASSERT_EQ(openWith(dsrOnNotice()), std::nullopt);
  const std::string frame = "\00400pw\002000042\003" + std::string(100, 'f');
  channel.sendLine(frame);
  server.receivedOnce(frame + "\r");
  std::vector<std::string> pieces = server.pieces();
  auto first = std::find_if(pieces.begin(), pieces.end(),
                            [](const std::string& piece) { return piece.find("00pw") != std::string::npos; });
  ASSERT_NE(first, pieces.end());
  EXPECT_NE(first->find(frame + "\r"), std::string::npos)
      << "the frame came in " << pieces.size() - 1 << " pieces";
}

TEST_F(SerialChannelOnNetworkPort, WithoutAModemStateNoticeDsrIsOffAndTheOpenFailsWith24) {
  EXPECT_EQ(openWith("\xFF\xFD\x2C"),
            FailureNumber::deviceTimeout);  // the server takes the option, never tells DSR
  // The lines dropped, then the connection ended from the client's side.
  std::string got = server.receivedUntilClosed();
  EXPECT_TRUE(got.ends_with(dropLines())) << got.size();
  EXPECT_TRUE(server.clientClosed());
}

TEST_F(SerialChannelOnNetworkPort, DsrNotifiedOffHoldsTheSendUntilItFailsWith24) {
  ASSERT_EQ(openWith(dsrOnNotice()), std::nullopt);
  server.send(dsrOffNotice());
  // Lines go out until the notice has come in; then the next one fails.
  std::optional<FailureNumber> number;
  for (int i = 0; i < 100000 && !number; ++i) number = failureNumberOf([&] { channel.sendLine("x"); });
  EXPECT_EQ(number, FailureNumber::deviceTimeout);
}

struct FaultCase {
  const char* what;
  std::function<void(FakeDeviceServer&)> server;
  FailureNumber failure;
};

TEST_F(SerialChannelOnNetworkPort, FaultsOnTheConnectionFailTheNextReceive) {
  const FaultCase cases[] = {
      {"a framing fault notified", [](FakeDeviceServer& s) { s.send(lineStateNotice(8)); },
       FailureNumber::deviceIoError},
      {"an overrun notified", [](FakeDeviceServer& s) { s.send(lineStateNotice(2)); },
       FailureNumber::deviceIoError},
      {"the server hangs up", [](FakeDeviceServer& s) { s.hangUp(); }, FailureNumber::deviceIoError},
      {"hung up inside a command",
       [](FakeDeviceServer& s) {
         s.send("\xFF");
         s.hangUp();
       },
       FailureNumber::deviceIoError},
      {"a sub-negotiation without end",
       [](FakeDeviceServer& s) { s.send("\xFF\xFA\x2C\x6B" + std::string(8192, '\x20')); },
       FailureNumber::deviceIoError},
  };
  for (const FaultCase& c : cases) {
    FakeDeviceServer server;
    Rfc2217Port port(loopback(server.port()));
    SerialChannel channel(port, ChannelClock(kChannelSpeedUp));
    std::thread opener([&] { channel.open(kOptions); });
    ASSERT_TRUE(server.accept());
    server.send(dsrOnNotice());
    opener.join();
    ASSERT_TRUE(channel.isOpen()) << c.what;
    c.server(server);
    EXPECT_EQ(failureNumberOf([&] { channel.receiveByte(); }), c.failure) << c.what;
  }
}

TEST_F(SerialChannelOnNetworkPort, APortInUseSaidAsTextBeforeTheEndIs55) {
  EXPECT_EQ(openWith("Port already in use\r\n",
                     [&] {
                       server.receivedOnce(openingCommands(LineSetup{}));
                       server.hangUp();
                     }),
            FailureNumber::fileAlreadyOpen);
}

TEST_F(SerialChannelOnNetworkPort, AConnectionLostDuringTheOpenIs57) {
  EXPECT_EQ(openWith("\xFF\xFD\x2C", [&] { server.hangUp(); }), FailureNumber::deviceIoError);
}

TEST_F(SerialChannelOnNetworkPort, CloseDropsTheModemLinesThenEndsTheConnectionGracefully) {
  ASSERT_EQ(openWith(dsrOnNotice()), std::nullopt);
  channel.sendLine("q");
  channel.close();
  std::string got = server.receivedUntilClosed();
  EXPECT_TRUE(got.ends_with("q\r" + dropLines())) << got.size();
  EXPECT_TRUE(server.clientClosed());  // an orderly end, not a reset
}

// SET-PARITY carries the option text's parity in the numbering of RFC 2217.
TEST(Rfc2217Port, EachParityGoesToTheServerAsItsComPortNumber) {
  const std::pair<std::string_view, char> cases[] = {
      {"COM1:9600,n,8,1", 1}, {"COM1:9600,o,7,1", 2}, {"COM1:9600,e,7,1", 3},
      {"COM1:9600,m,7,1", 4}, {"COM1:9600,s,7,1", 5},
  };
  for (const auto& [text, number] : cases) {
    FakeDeviceServer server;
    Rfc2217Port port(loopback(server.port()));
    port.open(readOptionText(text));
    ASSERT_TRUE(server.accept());
    std::string setParity = "\xFF\xFA\x2C\x03"s + number + "\xFF\xF0";
    EXPECT_NE(server.receivedOnce(setParity).find(setParity), std::string::npos) << text;
    server.hangUp();  // so that the port's close need not wait for the server
  }
}

TEST(Rfc2217Port, AServerThatCannotBeReachedIs68) {
  int closedPort = 0;
  {
    FakeDeviceServer gone;
    closedPort = gone.port();
  }  // nothing listens there any more: connections are refused
  const NetworkAddress cases[] = {
      {"no-such-host.invalid", "7217"},
      {"127.0.0.1", std::to_string(closedPort)},
  };
  for (const NetworkAddress& address : cases) {
    Rfc2217Port port(address);
    ChannelSettings settings;
    settings.speed = 9600;
    EXPECT_EQ(failureNumberOf([&] { port.open(settings); }), FailureNumber::deviceUnavailable)
        << address.host;
  }
}

TEST(Rfc2217Port, AConnectThatDoesNotCompleteInTimeIs24) {
  // A listener that never accepts, its one place in the queue taken: the
  // kernel then lets further connects hang unanswered.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  int first = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(first, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  Rfc2217Port port(loopback(ntohs(address.sin_port)), std::chrono::milliseconds(300));
  ChannelSettings settings;
  settings.speed = 9600;
  EXPECT_EQ(failureNumberOf([&] { port.open(settings); }), FailureNumber::deviceTimeout);
  ::close(first);
  ::close(listener);
}

}  // namespace
}  // namespace mkq
