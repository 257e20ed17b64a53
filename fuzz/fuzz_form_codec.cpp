// Form encoding: decoding what was encoded gives the bytes back; decoding anything either gives
// bytes or raises the codec's own error.
#include "FuzzCheck.h"
#include "core/Error.h"
#include "gateway/FormCodec.h"

using namespace smsc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = FuzzBytes(data, size);
    const QByteArray encoded = gateway::FormUrlEncode(bytes);
    FUZZ_CHECK(gateway::FormUrlDecode(encoded) == bytes, "decode(encode(x)) == x");
    for (char c : encoded)
        FUZZ_CHECK(c > 0x20 && c < 0x7f && c != '&' && c != '=', "encoded text is one form value");
    try {
        const QByteArray decoded = gateway::FormUrlDecode(bytes);
        FUZZ_CHECK(gateway::FormUrlDecode(gateway::FormUrlEncode(decoded)) == decoded,
                   "round trip of a decoding");
    } catch (const Error&) {
    }
    return 0;
}
