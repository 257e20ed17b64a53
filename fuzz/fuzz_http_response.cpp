// Gateway answers as they come off a connection: whatever the bytes and however they are split, the
// reader ends in the same state with the same body, never holds more body than its limit, and only
// a complete answer is reusable.
#include "FuzzCheck.h"
#include "gateway/HttpResponseReader.h"

using smsc::gateway::HttpResponseReader;

namespace {

constexpr qint64 kLimit = 4096;

HttpResponseReader Read(const QByteArray& bytes, qsizetype step, bool ends) {
    HttpResponseReader reader(kLimit);
    for (qsizetype at = 0; at < bytes.size(); at += step)
        reader.feed(bytes.constData() + at, std::min(step, bytes.size() - at));
    if (ends)
        reader.finish();
    return reader;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte chooses how the rest is split and whether the connection ends after it.
    const qsizetype step = 1 + data[0] % 64;
    const bool ends = data[0] & 0x80;
    const QByteArray bytes = FuzzBytes(data + 1, size - 1);
    const HttpResponseReader whole = Read(bytes, std::max<qsizetype>(1, bytes.size()), ends);
    const HttpResponseReader split = Read(bytes, step, ends);
    FUZZ_CHECK(whole.state() == split.state(), "the split does not change the outcome");
    FUZZ_CHECK(whole.status() == split.status(), "the split does not change the status");
    if (whole.state() == HttpResponseReader::State::Done)
        FUZZ_CHECK(whole.body() == split.body(), "the split does not change the body");
    for (const HttpResponseReader* r : {&whole, &split}) {
        FUZZ_CHECK(r->body().size() <= kLimit, "the body stays within the limit");
        FUZZ_CHECK(!r->reusable() || r->state() == HttpResponseReader::State::Done,
                   "reusable means complete");
        FUZZ_CHECK(!r->tooLong() || r->state() == HttpResponseReader::State::Failed, "too long fails");
    }
    return 0;
}
