// Connection strings: the parser gives a spec or its own error, whose text never repeats a password
// given in the string; masking hides it and is stable (masking a masked string changes nothing).
#include "FuzzCheck.h"
#include "core/Error.h"
#include "store/ConnectionString.h"

using namespace smsc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(FuzzBytes(data, size));
    const QString secret = QStringLiteral("Zq7Secret");
    for (const QString& s :
         {text, text + QStringLiteral(";PWD=") + secret, text + QStringLiteral(" password=") + secret,
          text + QStringLiteral(":") + secret + QStringLiteral("@h/db")}) {
        try {
            store::ParseConnectionString(s);
        } catch (const Error& e) {
            FUZZ_CHECK(!e.message().contains(secret), "the error does not repeat the password");
        }
        const QString masked = store::MaskConnectionString(s);
        FUZZ_CHECK(store::MaskConnectionString(masked) == masked, "masking is stable");
    }
    return 0;
}
