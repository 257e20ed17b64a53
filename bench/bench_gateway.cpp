// The per-message work of the gateway client: encoding, building and reading replies.
#include "core/Clock.h"
#include "gateway/FormCodec.h"
#include "gateway/ReplyInterpreter.h"
#include "gateway/RequestBuilders.h"

#include <benchmark/benchmark.h>

using namespace smsc;

namespace {

// Built once at start-up, so no timing includes this conversion from UTF-8. It mixes Chinese,
// three bytes a character in UTF-8, with single-byte digits and spaces.
const QString kText =
    QString::fromUtf8("尊敬的客户，您的订单 20261215-0042 已发货，预计明天送达。退订回T【Vantelo】");

void BM_FormUrlEncode(benchmark::State& state) {
    // The argument is how many times the text is repeated; repeating and converting it stay
    // outside the timed loop.
    const QByteArray utf8 = kText.repeated(int(state.range(0))).toUtf8();
    // DoNotOptimize keeps the compiler from dropping a call whose result nobody reads.
    for (auto _ : state)
        benchmark::DoNotOptimize(gateway::FormUrlEncode(utf8));
    // Counts the plain UTF-8 bytes going in, while the decode run counts encoded bytes, so the two
    // rates have different bases.
    state.SetBytesProcessed(int64_t(state.iterations()) * utf8.size());
}
BENCHMARK(BM_FormUrlEncode)->Arg(1)->Arg(8);

void BM_FormUrlDecode(benchmark::State& state) {
    // The input comes from the encoder, so a change to its output changes what is measured here
    // too.
    const QByteArray encoded = gateway::FormUrlEncode(kText.repeated(8).toUtf8());
    for (auto _ : state)
        benchmark::DoNotOptimize(gateway::FormUrlDecode(encoded));
    state.SetBytesProcessed(int64_t(state.iterations()) * encoded.size());
}
BENCHMARK(BM_FormUrlDecode);

void BM_BuildDefaultSendRequest(benchmark::State& state) {
    // Read once before the loop: the cost of asking the clock stays out of the result, and each
    // iteration gets the same time.
    const QDateTime now = QDateTime::currentDateTime();
    for (auto _ : state)
        benchmark::DoNotOptimize(gateway::BuildDefaultSendRequest(
            QStringLiteral("http://127.0.0.1:8080/sms/send"), QStringLiteral("demo"),
            QStringLiteral("demo123"), QStringLiteral("1"), QStringLiteral("13800000000"), kText,
            QStringLiteral("【Vantelo】"), nullptr, now));
}
BENCHMARK(BM_BuildDefaultSendRequest);

void BM_BuildEnterpriseSendRequest(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(gateway::BuildEnterpriseSendRequest(
            QStringLiteral("http://127.0.0.1:8080/ent/send"), QStringLiteral("admin"),
            QStringLiteral("ent123"), QStringLiteral("10001;88"), QStringLiteral("13800000000"), kText,
            QStringLiteral("【Vantelo】")));
}
BENCHMARK(BM_BuildEnterpriseSendRequest);

void BM_InterpretSendReply_Default(benchmark::State& state) {
    const QByteArray reply = "1,2612150000000042";
    for (auto _ : state)
        benchmark::DoNotOptimize(gateway::InterpretSendReply(gateway::GatewayDialect::DefaultGateway, reply));
}
BENCHMARK(BM_InterpretSendReply_Default);

void BM_InterpretSendReply_Enterprise(benchmark::State& state) {
    // Carries the same message id as the comma-separated reply above, so the two runs differ in
    // dialect and format, not in the id.
    const QByteArray reply = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response><Result>0</Result>"
                             "<SmsId>2612150000000042</SmsId></Response>";
    for (auto _ : state)
        benchmark::DoNotOptimize(
            gateway::InterpretSendReply(gateway::GatewayDialect::EnterpriseGateway, reply));
}
BENCHMARK(BM_InterpretSendReply_Enterprise);

} // namespace

// Supplies main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
