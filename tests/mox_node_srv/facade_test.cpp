// What outside code gets through the facade's names alone, as the desktop and the command line
// call them: each member does its operation's work, with that operation's defaults.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <variant>

#include "mox_node_srv/facade/mox_node_srv.hpp"

namespace {

namespace fs = std::filesystem;
namespace F = Mox_node_srv;

// A w x h binary PPM of one grey.
std::string ppm(int w, int h) {
  // Each pixel is three equal bytes, so 40 x 30 gives 3600 bytes after the header. The product is
  // worked out in int before the cast, so w and h must stay small.
  return "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" + std::string(std::size_t(w * h * 3), '\x80');
}

TEST(MoxNodeSrvFacade, ImageCanvasesTakeTheBuildersDefaults) {
  struct Case {
    std::string what;
    std::optional<int> id, max_w;
    int w, h;
    int want_id, want_w, want_h;
  };
  // The wanted sizes are the fitted picture plus 20 across and 32 down, with a width of at least
  // 180. 1000 x 800 scales by min(0.52, 0.45) to 450 x 360, giving 470 x 392; with a maximum width
  // of 100 it becomes 100 x 80, and 120 rises to 180.
  const Case cases[] = {
      {"a small picture is framed at its size, id 1000", std::nullopt, std::nullopt, 40, 30, 1000, 180, 62},
      {"a large one is shrunk into 520 x 360", 7, std::nullopt, 1000, 800, 7, 470, 392},
      {"a maximum width of its own", 9, 100, 1000, 800, 9, 180, 112},
  };
  for (const auto& c : cases) {
    auto canvas = F::Workspace_daemon::build_image_canvas(F::Theme::Dark, c.id, c.max_w, std::nullopt, "pic",
                                                           ppm(c.w, c.h));
    ASSERT_TRUE(canvas) << c.what;
    EXPECT_EQ(canvas->id, c.want_id) << c.what;
    EXPECT_EQ(canvas->width, c.want_w) << c.what;
    EXPECT_EQ(canvas->height, c.want_h) << c.what;
  }
  // Text that is no image gives an empty result, not a blank canvas.
  EXPECT_FALSE(F::Workspace_daemon::build_image_canvas(std::nullopt, std::nullopt, std::nullopt, std::nullopt, "x",
                                                       "not an image"));
}

TEST(MoxNodeSrvFacade, SettingsRoundTripThroughTheFile) {
  // The process id keeps test runs going on at once apart. The directory is not made here, so the
  // save has to create it.
  const fs::path dir = fs::temp_directory_path() / ("mox-facade-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::string path = (dir / "settings.cfg").string();
  auto s = F::Workspace_cfg::upsert_user_setting(F::Workspace_cfg::defaults(), "ui/wrap-lines", "false");
  ASSERT_TRUE(F::Workspace_cfg::save_res(path, s));
  const auto back = F::Workspace_cfg::load(path);
  EXPECT_EQ(F::Workspace_cfg::find_user_setting(back, "ui/wrap-lines"), "false");
  EXPECT_EQ(back.mono_family, F::Workspace_cfg::default_mono_family);
  // The space after the comma is gone, which shows the text was parsed as JSON; kept as a string
  // it would come back quoted.
  EXPECT_EQ(F::Json::to_string(F::Workspace_cfg::decode_json_or_string("[1, \"a\"]")), "[1,\"a\"]");
  fs::remove_all(dir);
}

TEST(MoxNodeSrvFacade, WireEndpointsTokensAndScripts) {
  const Panel_ipc::PanelIpcRequest q = Panel_ipc::req::Set_status{"hello"};
  auto back = F::Panel_ipc::decode_req(F::Panel_ipc::encode_req(q));
  ASSERT_TRUE(back);
  // std::get throws if the decoded request holds another alternative, so the kind is checked along
  // with the text.
  EXPECT_EQ(std::get<Panel_ipc::req::Set_status>(*back).text, "hello");

  auto ep = F::Node_client::parse_tcp_endpoint("tcp://tok@example.test:4433");
  EXPECT_EQ(ep.token, "tok");
  EXPECT_EQ(ep.host, "example.test");
  EXPECT_EQ(ep.port, 4433);

  auto token = F::Node_server::generate_auth_token();
  ASSERT_TRUE(token) << token.error();
  EXPECT_GE(token->size(), 32u);
  EXPECT_NE(*token, *F::Node_server::generate_auth_token());

  // The manifest of no entries is the digest of the empty text.
  EXPECT_EQ(F::Sys_janet::manifest_hash({}), "af1349b9f5f9a1a6");
  EXPECT_EQ(F::Sys_janet::load_all_sync_entries(std::nullopt).size(), 15u);
  // The leading space is trimmed and the capital lowered.
  EXPECT_EQ(F::Sys_janet::rel_path(" Dir.janet"), ".mox/sys/dir.janet");
}

}  // namespace
