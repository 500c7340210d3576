#include "mox_quic/mox_quic.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

namespace {

using namespace Mox_quic;
namespace fs = std::filesystem;

Deadline in_s(int s) { return Clock::now() + std::chrono::seconds(s); }

TEST(MoxQuicFrames, LengthBoundsAndLayout) {
  struct Case {
    std::int32_t len;
    bool ok;
  };
  for (const Case& c : {Case{0, true}, Case{1, true}, Case{16'777'216, true}, Case{16'777'217, false},
                        Case{-1, false}, Case{INT32_MIN, false}}) {
    std::string h(4, '\0');
    for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((static_cast<std::uint32_t>(c.len) >> (8 * i)) & 0xFF);
    auto r = decode_frame_length(h);
    EXPECT_EQ(r.has_value(), c.ok) << c.len;
    if (r) {
      EXPECT_EQ(*r, c.len);
    } else {
      EXPECT_EQ(r.error(), "QUIC frame length out of bounds: " + std::to_string(c.len));
    }
  }
  EXPECT_EQ(encode_frame(""), std::string(4, '\0'));
  EXPECT_EQ(encode_frame("abc"), std::string("\x03\x00\x00\x00" "abc", 7));
  EXPECT_FALSE(decode_frame_length("\x01\x00"));
}

TEST(MoxQuicFrames, TypedDatagrams) {
  EXPECT_FALSE(decode_typed_datagram(""));
  EXPECT_EQ(decode_typed_datagram("\x07"), (TypedDatagram{7, ""}));
  EXPECT_EQ(decode_typed_datagram("\x08ka"), (TypedDatagram{8, "ka"}));
  EXPECT_EQ(encode_typed_datagram(7, "x"), std::string("\x07x"));
}

TEST(MoxQuicAddr, BindAddresses) {
  struct Case {
    std::string text;
    std::string host;  // empty: an error
  };
  for (const Case& c : {Case{"", "0.0.0.0"}, Case{"  *  ", "0.0.0.0"}, Case{"0.0.0.0", "0.0.0.0"},
                        Case{"localhost", "127.0.0.1"}, Case{"::", "::"}, Case{"::1", "::1"},
                        Case{"10.1.2.3", "10.1.2.3"}, Case{"localhost6", ""}, Case{"not an ip", ""}}) {
    auto r = parse_bind_ip(c.text);
    if (c.host.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), "invalid QUIC bind address: \"" + c.text + "\"");
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->host_text(), c.host);
    }
  }
  EXPECT_EQ(resolve_udp_peer(" localhost ", 9)->host_text(), "127.0.0.1");
  EXPECT_FALSE(resolve_udp_peer("no-such-host.invalid", 9));
}

TEST(MoxQuicAddr, ServerNames) {
  struct Case {
    std::string host;
    std::optional<std::string> given;
    bool pinned;
    std::optional<std::string> want;
  };
  for (const Case& c : {Case{"10.0.0.2", std::nullopt, true, "localhost"},
                        Case{"box.example", std::nullopt, true, "localhost"},
                        Case{"10.0.0.2", std::nullopt, false, std::nullopt},
                        Case{"127.0.0.1", std::nullopt, false, "localhost"},
                        Case{"", std::nullopt, false, "localhost"},
                        Case{"box.example", std::nullopt, false, "box.example"},
                        Case{"box.example", " node-a ", false, "node-a"}}) {
    Connect_options o;
    o.host = c.host;
    o.server_name = c.given;
    if (c.pinned) o.pinned_pem = "PEM";
    EXPECT_EQ(tls_server_name(o), c.want) << c.host;
  }
}

TEST(MoxQuicCerts, StagingPairsAndModes) {
  EXPECT_EQ(ensure_server_certs(std::string("c.pem"), std::nullopt).error(), msg_cert_key_pair);
  EXPECT_EQ(ensure_server_certs(std::nullopt, std::string("k.pem")).error(), msg_cert_key_pair);
  auto a = ensure_server_certs(std::string(" "), std::string(""));
  auto b = ensure_server_certs(std::nullopt, std::nullopt);
  ASSERT_TRUE(a && b);
  const fs::path da = fs::path(a->cert_file).parent_path(), db = fs::path(b->cert_file).parent_path();
  EXPECT_NE(da, db);
  EXPECT_TRUE(da.filename().string().starts_with("mox-tls-"));
  EXPECT_EQ(fs::status(da).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const auto& f : {a->cert_file, a->key_file})
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(a->cert_pem.starts_with("-----BEGIN CERTIFICATE-----"));
  a->cleanup();
  EXPECT_FALSE(fs::exists(da));
  EXPECT_TRUE(fs::exists(b->key_file));
  b->cleanup();
  auto given = ensure_server_certs(std::string("/nonexistent/cert.pem"), std::string("/nonexistent/key.pem"));
  ASSERT_FALSE(given);
  EXPECT_TRUE(given.error().starts_with("cannot read TLS cert file: ")) << given.error();
  EXPECT_EQ(cert_fingerprint_hex("").size(), 64u);
}

// An echo node: every bidirectional stream gets its frames back; type-7 datagrams get type 8.
struct Echo_server {
  std::unique_ptr<QuicServerHandle> h;
  explicit Echo_server(std::string host = "127.0.0.1") {
    Listen_options o;
    o.host = std::move(host);
    o.handler = [](Connection c) {
      std::jthread dg([c]() mutable {
        try {
          for (;;) {
            auto d = decode_typed_datagram(c.recv_datagram());
            if (d && d->type == datagram_type::echo_request) send_typed_datagram(c, datagram_type::echo_reply, d->payload);
          }
        } catch (const std::exception&) {
        }
      });
      std::vector<std::jthread> streams;
      try {
        for (;;) {
          Stream s = c.accept_bidi();
          streams.emplace_back([s]() mutable {
            try {
              for (;;) write_frame(s, read_frame(s));
            } catch (const std::exception&) {
              s.finish();
            }
          });
        }
      } catch (const std::exception&) {
      }
    };
    auto r = start(std::move(o));
    EXPECT_TRUE(r) << r.error();
    if (r) h = std::move(*r);
  }
  Connect_options pinned() const {
    Connect_options o;
    o.host = "127.0.0.1";
    o.port = h->port();
    o.pinned_pem = h->cert_pem();
    return o;
  }
};

TEST(MoxQuicLink, StreamsEchoAndResetStaysOnItsStream) {
  Echo_server srv;
  ASSERT_TRUE(srv.h);
  auto cl = connect_with_timeout(srv.pinned());
  ASSERT_TRUE(cl) << cl.error();
  Connection& c = (*cl)->connection();
  Stream a = c.open_bidi();
  Stream b = c.open_bidi();
  const std::string big(3'000'000, 'x');
  write_frame(a, big);
  write_frame(b, "");
  EXPECT_EQ(read_frame(b, max_frame_length, in_s(30)), "");
  b.reset(5);
  EXPECT_THROW(read_frame(b, max_frame_length, in_s(30)), Transport_error);
  EXPECT_EQ(read_frame(a, max_frame_length, in_s(30)), big);
  write_frame(a, "after");
  EXPECT_EQ(read_frame(a, max_frame_length, in_s(30)), "after");
  // Far more streams one after the other than the peer allows open at once.
  for (int i = 0; i < 400; ++i) {
    Stream s = c.open_bidi(in_s(30));
    write_frame(s, std::to_string(i));
    s.finish();
    ASSERT_EQ(read_frame(s, max_frame_length, in_s(30)), std::to_string(i));
  }
  EXPECT_TRUE(c.is_open());
}

TEST(MoxQuicLink, DatagramSizeRuleAndEcho) {
  Echo_server srv;
  ASSERT_TRUE(srv.h);
  auto cl = connect_with_timeout(srv.pinned());
  ASSERT_TRUE(cl) << cl.error();
  Connection& c = (*cl)->connection();
  const int m = c.max_datagram_payload();
  ASSERT_GT(m, 100);
  EXPECT_LE(m, 1200);
  EXPECT_FALSE(send_typed_datagram(c, datagram_type::echo_request, std::string(std::size_t(m), 'a')));
  ASSERT_TRUE(send_typed_datagram(c, datagram_type::echo_request, std::string(std::size_t(m - 1), 'b')));
  ASSERT_TRUE(send_typed_datagram(c, datagram_type::echo_request, ""));
  std::vector<TypedDatagram> got;
  // Datagrams may be lost; on loopback both arrive.
  while (got.size() < 2) got.push_back(*decode_typed_datagram(c.recv_datagram(in_s(30))));
  std::sort(got.begin(), got.end(), [](auto& x, auto& y) { return x.payload.size() < y.payload.size(); });
  EXPECT_EQ(got[0], (TypedDatagram{8, ""}));
  EXPECT_EQ(got[1], (TypedDatagram{8, std::string(std::size_t(m - 1), 'b')}));
}

// Datagrams queued while a bulk stream keeps the congestion window full wait for room: every
// packet then carries only acknowledgements, and none of them may count as "it does not fit".
TEST(MoxQuicLink, DatagramsQueuedBehindAFullWindowStillGo) {
  Echo_server srv;
  ASSERT_TRUE(srv.h);
  auto cl = connect_with_timeout(srv.pinned());
  ASSERT_TRUE(cl) << cl.error();
  Connection& c = (*cl)->connection();
  Stream bulk = c.open_bidi(in_s(30));
  const std::string chunk(1 << 20, 'z');
  constexpr int chunks = 48;
  std::jthread writer([&] {
    for (int i = 0; i < chunks; ++i) write_frame(bulk, chunk);
  });
  std::jthread reader([&] {
    for (int i = 0; i < chunks; ++i) EXPECT_EQ(read_frame(bulk, max_frame_length, in_s(60)).size(), chunk.size());
  });
  constexpr int sent = 200;
  for (int i = 0; i < sent; ++i) ASSERT_TRUE(send_typed_datagram(c, datagram_type::echo_request, std::to_string(i)));
  std::set<std::string> echoed;
  try {
    while (echoed.size() < std::size_t(sent)) {
      auto d = decode_typed_datagram(c.recv_datagram(in_s(30)));
      if (d && d->type == datagram_type::echo_reply) echoed.insert(d->payload);
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "echoes stopped at " << echoed.size() << " of " << sent << ": " << e.what();
  }
  writer.join();
  reader.join();
  EXPECT_EQ(echoed.size(), std::size_t(sent));
}

TEST(MoxQuicLink, CertificateChecks) {
  Echo_server srv;
  ASSERT_TRUE(srv.h);
  Echo_server other;
  ASSERT_TRUE(other.h);
  struct Case {
    std::string name;
    std::optional<std::string> pin;
    bool verify;
    bool ok;
  };
  for (const Case& c : {Case{"pinned", srv.h->cert_pem(), true, true},
                        Case{"another node's pin", other.h->cert_pem(), true, false},
                        Case{"no pin, system authorities", std::nullopt, true, false},
                        Case{"no verification", std::nullopt, false, true}}) {
    Connect_options o = srv.pinned();
    o.pinned_pem = c.pin;
    o.verify = c.verify;
    auto cl = connect_with_timeout(o);
    EXPECT_EQ(cl.has_value(), c.ok) << c.name << ": " << (cl ? "" : cl.error());
    if (!cl) {
      EXPECT_TRUE(cl.error().starts_with("QUIC handshake failed (")) << cl.error();
    }
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path(), ec))
    EXPECT_FALSE(e.path().filename().string().starts_with("mox-ca-" + std::to_string(::getpid()) + "-"));
}

TEST(MoxQuicLink, ListenersStageApartAndLeaveNoFileOnDisk) {
  Echo_server a, b;
  ASSERT_TRUE(a.h && b.h);
  EXPECT_NE(a.h->port(), b.h->port());
  EXPECT_NE(a.h->cert_pem(), b.h->cert_pem());
  auto count_dirs = [] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path(), ec))
      if (e.path().filename().string().starts_with("mox-tls-" + std::to_string(::getpid()) + "-")) ++n;
    return n;
  };
  EXPECT_EQ(count_dirs(), 0) << "a listener's generated key and certificate stay on disk while it serves";
  a.h->stop();
  a.h->stop();
  EXPECT_EQ(count_dirs(), 0);
  auto cl = connect_with_timeout(b.pinned());
  EXPECT_TRUE(cl);
}

TEST(MoxQuicLink, ConnectToSilentPortTimesOut) {
  // A bound UDP socket that never answers.
  Echo_server srv;
  ASSERT_TRUE(srv.h);
  const int port = srv.h->port();
  srv.h->stop();
  Connect_options o;
  o.host = "127.0.0.1";
  o.port = port;
  o.verify = false;
  o.timeout_s = 0.3;
  auto cl = connect_with_timeout(o);
  ASSERT_FALSE(cl);
  EXPECT_EQ(cl.error(), "QUIC connect to 127.0.0.1:" + std::to_string(port) + " timed out (0.30s)");
}

}  // namespace
