/*
 * Checks how endpoint texts are told apart and parsed into TCP, QUIC and SSH records, and how the
 * client token is chosen. The parsers are called on literals, while the token test also changes
 * the process environment and restores an unset variable at its end.
 */
#include "mox_node_srv/node_rpc/endpoint.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

using namespace Node_rpc;

TEST(Endpoint, TcpAndQuicForms) {
  struct Case {
    std::string text;
    std::optional<std::string> token;
    std::string host;
    int port;
  } cases[] = {
      {"box", std::nullopt, "box", 4433},
      {"", std::nullopt, "127.0.0.1", 4433},
      {"[]:9", std::nullopt, "::1", 9},
      {"[fe80::1]:7", std::nullopt, "fe80::1", 7},
      {"tcp://s3cret@box:7000", "s3cret", "box", 7000},
      {"TCP://box:1", std::nullopt, "box", 1},
      {"@box:7000", std::nullopt, "@box", 7000},  // '@' at position 0 is no token
      {"box:abc", std::nullopt, "box", 4433},
      {"  :5000 ", std::nullopt, "127.0.0.1", 5000},
  };
  for (const auto& c : cases) {
    NodeEndpoint e = parse_tcp_endpoint(c.text);
    EXPECT_EQ(e.token, c.token) << c.text;
    EXPECT_EQ(e.host, c.host) << c.text;
    EXPECT_EQ(e.port, c.port) << c.text;
  }
  EXPECT_TRUE(is_quic_endpoint(" QUIC://Box:5000"));
  EXPECT_EQ(parse_quic_endpoint("QUIC://Box:5000").host, "Box");
  EXPECT_EQ(parse_quic_endpoint("quic://t@Box:5000").token, "t");
  EXPECT_EQ(parse_host_port("h:1"), (std::pair<std::string, int>{"h", 1}));
}

TEST(Endpoint, WhichTextsAreSsh) {
  struct Case {
    std::string text;
    bool ssh;
  } cases[] = {
      {"user@box", true}, {"ssh://box", true}, {"SSH://box", true}, {"token@host:1", true},
      {"box:4433", false}, {"tcp://t@box", false}, {"quic://t@box", false}, {"@box", false},
  };
  // A name before '@' makes a text SSH unless a tcp or quic scheme comes first, so "token@host:1"
  // is SSH. A bare "@box" has no name and is not.
  for (const auto& c : cases) EXPECT_EQ(is_ssh_endpoint(c.text), c.ssh) << c.text;
}

TEST(Endpoint, SshForms) {
  struct Case {
    std::string text;
    SshEndpoint want;
  } cases[] = {
      {"ssh://user@[fe80::1]:2222/~/proj?session=dev&RO", {"user@[fe80::1]", 2222, "~/proj", true, "dev"}},
      {"user@box:2222/srv", {"user@box", 2222, "srv", false, "default"}},
      {"user@box:srv", {"user@box", std::nullopt, "srv", false, "default"}},
      {"user@box:22", {"user@box", 22, ".", false, "default"}},
      {"user@box/srv/x", {"user@box", std::nullopt, "srv/x", false, "default"}},
      {"ssh://box//srv", {"box", std::nullopt, "/srv", false, "default"}},
      {"user@box?readonly=1&session=a&session=b", {"user@box", std::nullopt, ".", true, "a"}},
  };
  for (const auto& c : cases) {
    // After the colon a number is a port and other text is the root. One slash is dropped from a
    // path, so "/srv/x" gives "srv/x" and "//srv" gives "/srv". Of repeated session keys the first
    // wins.
    auto e = parse_ssh_endpoint(std::nullopt, false, std::nullopt, c.text);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(*e, c.want) << c.text;
    // The written form parses back to the same record.
    auto again = parse_ssh_endpoint(std::nullopt, false, std::nullopt, format_ssh_endpoint(*e));
    ASSERT_TRUE(again) << format_ssh_endpoint(*e);
    EXPECT_EQ(*again, *e);
  }
  // Explicit arguments win over the text: "/root" replaces work and "s" replaces q.
  auto over = parse_ssh_endpoint("/root", true, "s", "user@box:work?session=q");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->root, "/root");
  EXPECT_EQ(over->session, "s");
  EXPECT_TRUE(over->read_only);
  EXPECT_EQ(format_ssh_endpoint(SshEndpoint{"box", std::nullopt, ".", false, "default"}), "ssh://box");

  // Rejected are blank texts, hosts with a leading dash, which ssh would read as an option, ports
  // outside 1 to 65535, and blanks or control characters in the host.
  for (std::string bad : std::vector<std::string>{"", "  ", "ssh://-oProxyCommand=x", "ssh://box:70000", "ssh://box:0",
                          "ssh://box:99999999999999999999999", "ssh://bo x", std::string("ssh://b\x7fx")}) {
    auto e = parse_ssh_endpoint(std::nullopt, false, std::nullopt, bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().endpoint, bad);
  }
}

TEST(Endpoint, TokenChoice) {
  // The variable is cleared first, since a value inherited from the shell would break the nullopt
  // case below.
  unsetenv("MOX_NODE_TOKEN");
  EXPECT_EQ(resolve_client_auth_token("a", "b"), "a");
  // A blank token counts as absent and the chosen one is trimmed. The environment is consulted
  // last.
  EXPECT_EQ(resolve_client_auth_token("  ", " b "), "b");
  EXPECT_EQ(resolve_client_auth_token(std::nullopt, std::nullopt), std::nullopt);
  setenv("MOX_NODE_TOKEN", " env ", 1);
  EXPECT_EQ(resolve_client_auth_token(std::nullopt, ""), "env");
  EXPECT_EQ(resolve_client_auth_token("x", std::nullopt), "x");
  unsetenv("MOX_NODE_TOKEN");
}

}  // namespace
