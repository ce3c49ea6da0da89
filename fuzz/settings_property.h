// What must hold for any bytes found in pavlune.ini, checked by the fuzzer
// and by the settings fuzz test alike:
// - reading never crashes or hangs;
// - the outcome is a record, or an error naming the file and the line (or
//   saying the file is empty);
// - a record read, saved and read again is the same record.
#pragma once

#include "settings/settings_file.h"
#include "sky/clock.h"

#include <QByteArray>
#include <QString>

namespace pavlune {

inline const QString fuzz_path = QStringLiteral("/fuzz/pavlune.ini");

// Empty when the bytes behave; otherwise what went wrong.
inline QString settings_property_violation(const QByteArray &bytes)
{
    // The number rule must take any text, whatever it holds.
    (void)lenient_number(QString::fromUtf8(bytes));

    const settings_read first = parse_settings(bytes, fuzz_path);
    if (!first.ok()) {
        const bool names_where = first.error.contains(QStringLiteral("行目"))
                              || first.error.startsWith(QStringLiteral("設定ファイルが空です"));
        if (!first.error.contains(fuzz_path) || !names_where)
            return QStringLiteral("error without file and line: ") + first.error;
        return {};
    }
    const settings_read again = parse_settings(settings_bytes(first.record), fuzz_path);
    if (!again.ok())
        return QStringLiteral("a saved record does not read back: ") + again.error;
    if (!(again.record == first.record))
        return QStringLiteral("a saved record reads back changed");
    return {};
}

}  // namespace pavlune
