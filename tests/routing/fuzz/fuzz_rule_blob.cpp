// Rule blobs from arbitrary bytes: the reader must refuse or decode without crashing or
// allocating past what the bytes could hold, and whatever it decodes must write back to a blob
// that reads the same.
#include "app/routing/rules/rule_blob_codec.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    AirportRuleSnapshot decoded;
    try {
        decoded = decodeRuleBlob(bytes);
    } catch (const AppError&) {
        return 0;
    }
    const AirportRuleSnapshot again = decodeRuleBlob(encodeRuleBlob(decoded));
    if (!(again == decoded))
        __builtin_trap();
    return 0;
}
