/*
 * Runs llama-server through the shell and expects a zero exit status and the word version on
 * either output stream.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

TEST(LlamaServer, PrintsItsVersion) {
  FILE* p = popen("llama-server --version 2>&1", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("version"), std::string::npos) << out;
}
