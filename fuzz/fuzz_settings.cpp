// libFuzzer target: the settings reader and the number rule on any bytes.
#include "settings_property.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const QString violation = pavlune::settings_property_violation(bytes);
    if (!violation.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(violation));
        std::abort();
    }
    return 0;
}
