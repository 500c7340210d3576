// Our D2 parser against the published D2 compiler (its WebAssembly build, run by node) on a corpus
// of sources in the accepted subset. Structure only: node ids and labels, edges with their labels and
// arrow heads. Geometry is ours alone.
#include "mox_workspace/d2_parse.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>
#include "test_paths.hpp"

namespace {

using namespace D2_diagram;
namespace fs = std::filesystem;

using NodeRow = std::pair<std::string, std::string>;  // id, label
// from, to, label, arrow at from, arrow at to; an edge with a head only at its start is turned round
using EdgeRow = std::tuple<std::string, std::string, std::string, bool, bool>;

EdgeRow canonical(std::string src, std::string dst, std::string label, bool sa, bool da) {
  if (sa && !da) return {dst, src, label, false, true};
  return {src, dst, label, sa, da};
}

struct Structure {
  std::vector<NodeRow> nodes;
  std::vector<EdgeRow> edges;
};

Structure ours(const std::string& source) {
  D2State st = empty_state();
  eval_stmts(st, {}, tokenize_stmts(source));
  Structure s;
  for (const auto& [id, n] : st.nodes) {
    // The rows of a table are fields of it, not nodes of their own.
    if (n.parent) {
      const D2Node& p = st.nodes.at(*n.parent);
      if (p.shape == D2Shape::Sql_table || p.shape == D2Shape::Class) continue;
    }
    s.nodes.emplace_back(id, n.label);
  }
  for (const auto& e : st.edges) s.edges.push_back(canonical(e.src, e.dst, e.label, e.src_arrow, e.dst_arrow));
  std::sort(s.nodes.begin(), s.nodes.end());
  return s;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Where the subset differs from the published language by design: that field of that file is not compared.
struct Difference {
  std::string file, field, why;
};
const std::vector<Difference> differences = {
    {"chain.d2", "edge labels", "a chain's label belongs to its last arrow only"},
};

bool differs(const std::string& file, const std::string& field) {
  return std::any_of(differences.begin(), differences.end(),
                     [&](const Difference& d) { return d.file == file && d.field == field; });
}

TEST(D2Reference, StructureAgreesWithThePublishedCompiler) {
  const fs::path corpus = fs::path(MOX_SOURCE_DIR) / "tests/fixtures/d2";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(corpus))
    if (e.path().extension() == ".d2") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());

  std::string cmd = "node " + MOX_SOURCE_DIR + "/tests/tools/d2_reference.mjs";
  for (const auto& f : files) cmd += " " + f.string();
  std::FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << "the reference compiler (dev/setup installs it into /opt/mox-npm) failed:\n" << out;

  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(out).get(doc), simdjson::SUCCESS) << out;
  for (const auto& f : files) {
    const std::string name = f.filename().string();
    simdjson::dom::element ref;
    ASSERT_EQ(doc[name].get(ref), simdjson::SUCCESS) << name;
    std::string_view error;
    ASSERT_NE(ref["error"].get(error), simdjson::SUCCESS) << name << ": " << error;

    Structure want;
    for (simdjson::dom::array row : ref["nodes"].get_array())
      want.nodes.emplace_back(std::string(row.at(0).get_string().value()), std::string(row.at(1).get_string().value()));
    for (simdjson::dom::array row : ref["edges"].get_array())
      want.edges.push_back(canonical(std::string(row.at(0).get_string().value()), std::string(row.at(1).get_string().value()),
                                     std::string(row.at(2).get_string().value()), row.at(3).get_bool().value(),
                                     row.at(4).get_bool().value()));
    std::sort(want.nodes.begin(), want.nodes.end());

    Structure got = ours(read(f));
    EXPECT_EQ(got.nodes, want.nodes) << name;
    ASSERT_EQ(got.edges.size(), want.edges.size()) << name;
    for (size_t i = 0; i < got.edges.size(); ++i) {
      EXPECT_EQ(std::get<0>(got.edges[i]), std::get<0>(want.edges[i])) << name << " edge " << i;
      EXPECT_EQ(std::get<1>(got.edges[i]), std::get<1>(want.edges[i])) << name << " edge " << i;
      EXPECT_EQ(std::get<3>(got.edges[i]), std::get<3>(want.edges[i])) << name << " edge " << i;
      EXPECT_EQ(std::get<4>(got.edges[i]), std::get<4>(want.edges[i])) << name << " edge " << i;
      if (!differs(name, "edge labels")) {
        EXPECT_EQ(std::get<2>(got.edges[i]), std::get<2>(want.edges[i])) << name << " edge " << i;
      }
    }
  }
}

}  // namespace
