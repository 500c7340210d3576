// Agent output parsing: 100 MB of each tool's recorded-format NDJSON (its fixture transcript
// repeated) fed to the stream parser in 64 KiB chunks, as polls of a busy job deliver it.
// Baseline in the same run: simdjson's document
// stream over the same bytes, taking every document and nothing more. Goal: at least 200 MB/s
// for every tool, so the event rules are not the bottleneck.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "mox_node_srv/agent/agent_stream.hpp"

namespace {

constexpr std::size_t total_bytes = 100u * 1000u * 1000u;
constexpr std::size_t chunk_bytes = 64u << 10;

struct Tool {
  const char* file;
  int mode;
};
constexpr Tool tools[] = {{"claude.ndjson", Agent_stream::Claude}, {"codex.ndjson", Agent_stream::Codex},
                          {"opencode.ndjson", Agent_stream::Opencode}, {"gemini.ndjson", Agent_stream::Gemini},
                          {"pi.ndjson", Agent_stream::Pi}};

std::map<std::string, double> rates;

const std::string& transcript(int i) {
  static std::map<int, std::string> cache;
  auto [it, fresh] = cache.try_emplace(i);
  if (fresh) {
    std::ifstream f(std::string(MOX_SOURCE_DIR "/tests/fixtures/agent_stream/") + tools[i].file, std::ios::binary);
    const std::string one(std::istreambuf_iterator<char>(f), {});
    if (one.empty()) return it->second;
    it->second.reserve(total_bytes + one.size());
    while (it->second.size() < total_bytes) it->second += one;
  }
  return it->second;
}

void BM_agent_stream(benchmark::State& state) {
  const int i = int(state.range(0));
  const std::string& text = transcript(i);
  if (text.empty()) return state.SkipWithError("fixture transcript missing");
  std::size_t updates = 0;
  for (auto _ : state) {
    Agent_stream::AgentStream s = Agent_stream::create(tools[i].mode);
    for (std::size_t pos = 0; pos < text.size(); pos += chunk_bytes) {
      auto ups = Agent_stream::feed_chunk(s, "/work/proj", std::string_view(text).substr(pos, chunk_bytes));
      updates += ups.size();
      benchmark::DoNotOptimize(ups);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
  state.counters["updates"] = double(updates) / double(state.iterations());
  state.SetLabel(tools[i].file);
}

void BM_simdjson_stream(benchmark::State& state) {
  const std::string& text = transcript(int(state.range(0)));
  if (text.empty()) return state.SkipWithError("fixture transcript missing");
  // The document stream cannot step over a line of text: those lines are blanked out.
  std::string json_only = text;
  for (std::size_t pos = 0; pos < json_only.size();) {
    std::size_t lf = json_only.find('\n', pos);
    if (lf == std::string::npos) lf = json_only.size();
    if (json_only[pos] != '{') std::fill(json_only.begin() + std::ptrdiff_t(pos), json_only.begin() + std::ptrdiff_t(lf), ' ');
    pos = lf + 1;
  }
  simdjson::padded_string padded(json_only);
  simdjson::dom::parser parser;
  std::size_t docs = 0;
  for (auto _ : state) {
    simdjson::dom::document_stream stream;
    if (parser.parse_many(padded, 1'000'000).get(stream)) return state.SkipWithError("parse_many failed");
    for (auto doc : stream) {
      simdjson::dom::element e;
      if (!doc.get(e)) ++docs;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
  state.counters["docs"] = double(docs) / double(state.iterations());
}

BENCHMARK(BM_agent_stream)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_simdjson_stream)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
