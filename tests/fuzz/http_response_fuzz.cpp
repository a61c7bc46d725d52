// An HTTP server's answer to the client, as the reader takes it: the first
// byte chooses the body bound, the rest is the stream, fed once whole and
// once in pieces of the sizes the input chooses. Both readings agree, the
// body never passes its bound, nothing comes after the end, and a gzip body
// inflates to at most the client's bound.
// fuzz-max-len: 70000
// fuzz-runs: 200000
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/Inflate.h"
#include "net/HttpClientConnection.h"
#include "net/HttpResponseReader.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct Collect : HttpResponseReader::Sink {
  explicit Collect(uint64_t limit) : limit(limit) {}
  bool OnHead(const HttpResponseHead& h) override {
    CHECK(!heads && !ended);
    heads++;
    head = h;
    return true;
  }
  bool OnBody(const uint8_t* bytes, size_t length) override {
    CHECK(heads == 1 && !ended && length > 0);
    body.append(reinterpret_cast<const char*>(bytes), length);
    if (limit) CHECK(body.size() <= limit);
    return true;
  }
  void OnEnd() override {
    CHECK(heads == 1 && !ended);
    ended = true;
  }
  uint64_t limit;
  int heads = 0;
  bool ended = false;
  HttpResponseHead head;
  std::string body;
};

struct Reading {
  bool done;
  int failure;
  std::string body;
  int status;
};

Reading read(const std::string& stream, const std::vector<std::string>* pieces, uint64_t limit) {
  Collect sink(limit);
  HttpResponseReader reader(&sink);
  reader.set_body_limit(limit);
  if (pieces) {
    for (const std::string& p : *pieces)
      if (!reader.Take(reinterpret_cast<const uint8_t*>(p.data()), p.size())) break;
  } else {
    reader.Take(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
  }
  reader.Closed();
  CHECK(reader.ended());
  CHECK(reader.done() == sink.ended);
  CHECK(reader.done() == (reader.failure() == HttpResponseReader::kNoFailure));
  if (sink.heads) CHECK(sink.head.status >= 100 && sink.head.status <= 999);
  return Reading{reader.done(), reader.failure(), sink.body, sink.head.status};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint64_t limits[] = {0, 16, 1000, kHttpMaxBufferedBody};
  const uint64_t limit = limits[data[0] % 4];
  fuzz::Input in(data + 1, size - 1);
  std::string stream;
  std::vector<std::string> pieces;
  while (!in.done()) {
    pieces.push_back(in.piece());
    stream += pieces.back();
  }
  Reading whole = read(stream, nullptr, limit);
  Reading cut = read(stream, &pieces, limit);
  // What a failed answer delivered before its failure is thrown away, and
  // may differ with the cut.
  CHECK(whole.done == cut.done && whole.failure == cut.failure && whole.status == cut.status);
  if (whole.done) CHECK(whole.body == cut.body);
  if (whole.done && !whole.body.empty()) {
    size_t n = 0;
    uint8_t* out = gunzip_alloc(reinterpret_cast<const uint8_t*>(whole.body.data()), whole.body.size(), &n);
    if (out) CHECK(n <= kHttpMaxBufferedBody);
    free(out);
  }
  return 0;
}
