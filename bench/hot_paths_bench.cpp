// What the agent does for every frame besides the two round trips: reading
// the line, decoding the frame, formatting the log line, quoting; and what a
// change to the notifications on screen costs at most twice a second:
// writing them down for a restart.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/api/api.h"
#include "internal/apiclient/frame.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/notify/saved.h"

namespace vardel {
namespace {

// A frame like the ones an alerting server sends: Chinese and ASCII text,
// a three-line body, every URL.
std::string Frame(int seq) {
  const std::string n = std::to_string(seq);
  return R"({"delivery_id":"d-)" + n + R"(","event_id":"e-)" + std::to_string(seq % 1000) +
         R"(","title":"磁盘空间不足 db-01 #)" + n +
         R"(","body":"/var 已用 93%\n主机 db-01.prod, 机房 sh-2\n请尽快清理日志或扩容","level":"L1",)"
         R"("severity":"error","ack_url":"https://alerts.example.com/api/v1/events/e-1/ack",)"
         R"("snooze_url":"https://alerts.example.com/api/v1/events/e-1/snooze","snooze_seconds":900,)"
         R"("url":"https://alerts.example.com/events/e-1"})";
}

void BM_DecodeFrame(benchmark::State& state) {
  const std::string text = Frame(12345);
  for (auto _ : state) {
    Result<api::AgentFrame> f = api::DecodeFrame(text);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DecodeFrame);

// As the stream loop decodes: into the previous frame, whose buffers are
// reused.
void BM_DecodeFrameInto(benchmark::State& state) {
  const std::string text = Frame(12345);
  api::AgentFrame f;
  for (auto _ : state) {
    Error err = api::DecodeFrame(text, f);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DecodeFrameInto);

// A stream of 1000 frames with the blank line after each, handed to the
// frame reader in pieces of 16 KiB (as libcurl hands on a body) and read
// into a new frame each time.
void BM_ReadFrameStream(benchmark::State& state) {
  std::string stream;
  for (int i = 0; i < 1000; ++i) stream += "data: " + Frame(i) + "\n\n";
  for (auto _ : state) {
    apiclient::FrameReader reader;
    int frames = 0;
    for (std::size_t pos = 0; pos < stream.size(); pos += 16384) {
      reader.Append(std::string_view(stream).substr(pos, 16384));
      for (;;) {
        api::AgentFrame f;
        Result<bool> got = reader.Next(f);
        if (!got.ok() || !*got) break;
        benchmark::DoNotOptimize(f);
        ++frames;
      }
    }
    benchmark::DoNotOptimize(frames);
    if (frames != 1000) state.SkipWithError("the stream did not read as 1000 frames");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_ReadFrameStream);

// As the stream reads: into the previous frame, whose buffers are reused.
void BM_ReadFrameStreamInto(benchmark::State& state) {
  std::string stream;
  for (int i = 0; i < 1000; ++i) stream += "data: " + Frame(i) + "\n\n";
  api::AgentFrame f;
  for (auto _ : state) {
    apiclient::FrameReader reader;
    int frames = 0;
    for (std::size_t pos = 0; pos < stream.size(); pos += 16384) {
      reader.Append(std::string_view(stream).substr(pos, 16384));
      for (;;) {
        Result<bool> got = reader.Next(f);
        if (!got.ok() || !*got) break;
        ++frames;
      }
    }
    benchmark::DoNotOptimize(frames);
    if (frames != 1000) state.SkipWithError("the stream did not read as 1000 frames");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_ReadFrameStreamInto);

void BM_LogLine(benchmark::State& state) {
  Logger log([](std::string_view line) { benchmark::DoNotOptimize(line.data()); }, [] { return std::time_t{0}; });
  const Logger delivery = log.With({{"delivery_id", "d-12345"}});
  for (auto _ : state) {
    delivery.Info("notification shown and acknowledged", {{"title", "磁盘空间不足 db-01 #12345"}, {"ackable", true}});
  }
}
BENCHMARK(BM_LogLine);

void BM_Quote(benchmark::State& state) {
  const std::string text = "invalid url \"javascript:alert(1)\"\n磁盘空间不足\x01\xff";
  for (auto _ : state) benchmark::DoNotOptimize(Quote(text));
}
BENCHMARK(BM_Quote);

// Keeping the notifications on screen for a restart: the whole file written
// again, as after a change, with as many entries as a busy stream leaves
// (the bench's 1,000 events). Into $TMPDIR, or /tmp.
void BM_WriteSaved(benchmark::State& state) {
  std::vector<notify::Remembered::Entry> entries(static_cast<std::size_t>(state.range(0)));
  std::vector<const notify::Remembered::Entry*> pointers;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    notify::Remembered::Entry& e = entries[i];
    const std::string n = std::to_string(i);
    e.n = {.EventID = "e-" + n, .Severity = "error", .Level = "L1", .Title = "磁盘空间不足 db-01 #" + n,
           .Body = "/var 已用 93%\n主机 db-01.prod, 机房 sh-2\n请尽快清理日志或扩容",
           .AckURL = "https://alerts.example.com/api/v1/events/e-" + n + "/ack",
           .SnoozeURL = "https://alerts.example.com/api/v1/events/e-" + n + "/snooze",
           .SnoozeFor = std::chrono::seconds(900), .URL = "https://alerts.example.com/events/e-" + n,
           .DeliveryID = "d-" + n};
    e.on = notify::NotificationRef{":1.42", static_cast<std::uint32_t>(i + 1)};
    pointers.push_back(&e);
  }
  const char* dir = std::getenv("TMPDIR");
  const std::string path = std::string(dir ? dir : "/tmp") + "/vardel-bench-saved/notifications";
  if (Error err = notify::PrepareSavedDir(path)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  for (auto _ : state) {
    if (Error err = notify::WriteSaved(path, "https://alerts.example.com", "0123456789abcdef", pointers)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  std::remove(path.c_str());
  std::remove(path.substr(0, path.rfind('/')).c_str());
}
BENCHMARK(BM_WriteSaved)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vardel

BENCHMARK_MAIN();
