// Modes, configuration options and the model: read from the session result, moved by updates
// and by the success replies to the client's own requests.

#include "acp_fixture.hpp"
#include "mox_node_srv/agent/acp_client.hpp"

namespace {

using acp_test::Detached;
using acp_test::member;
using acp_test::str_at;

// Flattens an option's choices into one string, so a single comparison checks their order, values
// and names: Small and an unnamed m-big give "m-small=Small;m-big=m-big;".
std::string values_of(const Acp_client::Acp_config_option& o) {
  std::string out;
  for (const auto& v : o.options) out += v.value + "=" + v.name + ";";
  return out;
}

TEST_F(Detached, legacy_models_become_a_pseudo_option_in_front) {
  open("{}", R"({"sessionId":"S1",
    "modes":{"currentModeId":"ask","availableModes":[{"id":"ask","name":"Ask"},{"id":""},{"id":"code","description":"writes"}]},
    "configOptions":[{"id":"effort","name":"Effort","category":"thought_level","currentValue":"low",
                      "options":[{"name":"Fast","options":[{"value":"low"},{"value":"mid","name":"Mid"}]},{"value":"high"},{"bogus":1}]},
                     {"id":"mode","category":"mode","currentValue":"ask"},
                     {"name":"no id"}],
    "models":{"availableModels":[{"modelId":"m-small","name":"Small"},{"id":"m-big"}]}})");
  auto sn = snap();
  // The mode with an empty id is dropped, which leaves two, and "code" has no name of its own, so
  // its id stands in.
  ASSERT_EQ(sn.modes.size(), 2u);
  EXPECT_EQ(sn.modes[1].name, "code");
  EXPECT_EQ(sn.modes[1].description, "writes");
  EXPECT_EQ(sn.current_mode, "ask");
  // The three are the pseudo option, "effort" and "mode"; the entry without an id is dropped. The
  // indexes used below depend on this order.
  ASSERT_EQ(sn.config_options.size(), 3u);
  const auto& m = sn.config_options[0];
  EXPECT_EQ(m.id, "__model__");
  EXPECT_EQ(m.name, "Model");
  EXPECT_EQ(m.description, "ACP session model");
  EXPECT_EQ(m.category, "model");
  EXPECT_EQ(m.type, "select");
  // The reply names no current model, so the first one listed is taken as current.
  EXPECT_EQ(m.current_value, "m-small");
  EXPECT_EQ(values_of(m), "m-small=Small;m-big=m-big;");
  // The choices nested in the "Fast" group come out in line with the plain ones, a missing name
  // falls back to the value, and the entry without a value is skipped.
  EXPECT_EQ(values_of(sn.config_options[1]), "low=low;mid=Mid;high=high;");
  EXPECT_TRUE(sn.config_options[2].options.empty());
  EXPECT_EQ(sn.model, "m-small");

  // The padded id is trimmed, and the change must reach both current_mode and the option whose
  // category is "mode", or the two would disagree.
  update(R"({"sessionUpdate":"current_mode_update","currentModeId":" code "})");
  sn = snap();
  EXPECT_EQ(sn.current_mode, "code");
  EXPECT_EQ(sn.config_options[2].current_value, "code");

  ASSERT_TRUE(Acp_client::set_config_option(*s, "__model__", "m-big"));
  EXPECT_EQ(str_at(last(), "method"), "session/set_model");
  EXPECT_EQ(str_at(last(), "params/modelId"), "m-big");
  // After open() the client's next request has id 3, so the replies in this test are numbered 3, 4
  // and 5 in sending order. An empty result is enough to apply the requested value.
  line(R"({"jsonrpc":"2.0","id":3,"result":{}})");
  sn = snap();
  EXPECT_EQ(sn.model, "m-big");
  EXPECT_EQ(sn.config_options[0].current_value, "m-big");

  ASSERT_TRUE(Acp_client::set_config_option(*s, "effort", "high"));
  EXPECT_EQ(str_at(last(), "method"), "session/set_config_option");
  EXPECT_EQ(str_at(last(), "params/configId"), "effort");
  line(R"({"jsonrpc":"2.0","id":4,"result":{}})");
  EXPECT_EQ(snap().config_options[1].current_value, "high");

  ASSERT_TRUE(Acp_client::set_mode(*s, "ask"));
  line(R"({"jsonrpc":"2.0","id":5,"error":{"message":"no"}})");
  EXPECT_EQ(snap().current_mode, "code") << "a refusal changes nothing";
}

TEST_F(Detached, a_model_category_option_suppresses_the_pseudo_option) {
  open("{}", R"({"sessionId":"S1","configOptions":[{"id":"llm","category":"Model","currentValue":" gpt-x "}],
                 "models":{"currentModelId":"other","availableModels":[{"modelId":"other"}]}})");
  auto sn = snap();
  ASSERT_EQ(sn.config_options.size(), 1u);
  EXPECT_EQ(sn.config_options[0].id, "llm");
  // The option's own trimmed value wins over currentModelId "other". Its category is written
  // "Model", so the match ignores case.
  EXPECT_EQ(sn.model, "gpt-x");
  update(R"({"sessionUpdate":"config_option_update","configOptions":[]})");
  EXPECT_EQ(snap().config_options.size(), 1u) << "an empty list changes nothing";
  // The plural update name works like the singular one. The option has no category here, so its id
  // "model" is what ties it to the session's model.
  update(R"({"sessionUpdate":"config_options_update","configOptions":[{"id":"model","currentValue":"m2"},{"id":"t"}]})");
  sn = snap();
  EXPECT_EQ(sn.config_options.size(), 2u);
  EXPECT_EQ(sn.model, "m2");
  ASSERT_TRUE(Acp_client::set_config_option(*s, "t", "on"));
  // A reply that carries a list replaces the whole set, so "t" and the value just asked for it are
  // gone.
  line(R"({"jsonrpc":"2.0","id":3,"result":{"configOptions":[{"id":"only","currentValue":"z"}]}})");
  sn = snap();
  ASSERT_EQ(sn.config_options.size(), 1u);
  EXPECT_EQ(sn.config_options[0].id, "only");
}

TEST_F(Detached, changes_before_the_handshake_are_refused_unsent) {
  auto a = Acp_client::set_mode(*s, "x");
  auto b = Acp_client::set_config_option(*s, "__model__", "y");
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error(), "ACP session not ready");
  EXPECT_EQ(b.error(), "ACP session not ready");
  EXPECT_TRUE(sent().empty());
}

}  // namespace
