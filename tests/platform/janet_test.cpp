/*
 * Starts a Janet virtual machine, evaluates one expression in its core environment and checks the
 * numeric result.
 */
#include <gtest/gtest.h>
#include <janet.h>

TEST(Janet, EvaluatesInAnEmbeddedVm) {
  ASSERT_EQ(janet_init(), 0);
  JanetTable* env = janet_core_env(nullptr);
  Janet out;
  int status = janet_dostring(env, "(+ 1 2)", "platform-test", &out);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(janet_checktype(out, JANET_NUMBER));
  EXPECT_EQ(janet_unwrap_number(out), 3.0);
  janet_deinit();
}
